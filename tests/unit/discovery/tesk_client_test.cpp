// The cloud platform client against the simulator's fake platform (HTTP on
// 127.0.0.1): the five calls in their form, the device-list filter, the
// device tunnel with its stored-data polling, and the cloud scanner.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../toolkit/print_capture.hpp"
#include "../toolkit/temp_dir.hpp"
#include "discovery/qzbp_manager.hpp"
#include "discovery/scan_records.hpp"
#include "tesk/tesk_iostream.hpp"
#include "tesk/tesk_qzbps_client.hpp"
#include "tesk/tesk_qzbps_device.hpp"
#include "tesk/tesk_scanner.hpp"
#include "sim_ovis.hpp"
#include "sim_tesk.hpp"
#include "toolkit/base64.hpp"
#include "toolkit/json.hpp"
#include "toolkit/time.hpp"
#include "transport/iostream_debug.hpp"
#include "transport/iostream_gen.hpp"

namespace qzbp {
namespace {

constexpr const char* PASSWORD = "pf-Secret-91c";

// The fake platform with `count` simulated devices.
struct Platform {
    explicit Platform(int count = 2, sim::SimTeskConfig cfg = {}) {
        sim::SimConfig dev;
        dev.sn = "SN-T";
        if (count > 0) sim::sim_hub_populate(hub, dev, count);
        cfg.password = PASSWORD;
        platform = std::make_unique<sim::SimTeskPlatform>(hub, cfg);
        platform->start();
    }
    std::shared_ptr<TeskQzbpsClient> client(const std::string& password = PASSWORD) const {
        return TeskQzbpsClient::create(platform->base_url(), "tesk", password);
    }
    sim::SimOvisHub hub;
    std::unique_ptr<sim::SimTeskPlatform> platform;
};

Map thing(const std::string& id, Map status) {
    return Map{{"id", id}, {"name", "n" + id}, {"is_online", true}, {"digital_twin_things_status", std::move(status)}};
}

TEST(TeskFilter, KeepsDevicesOfTheServerAndTheLastBlockHoldingIt) {
    const List list{
        Value(thing("1",
                    Map{{"a", Map{{"qzbps_server", "{}"}}}, {"b", Map{{"x", 1}}}, {"c", Map{{"qzbps_server", "{}"}}}})),
        Value(thing("2", Map{{"env", Map{{"temp", 20}}}})),
        Value(thing("3", Map{{"a", "qzbps_server"}})),  // a status that is not an object
        Value(Map{{"id", "4"}}),                        // no status at all
        Value("not a thing"),
    };
    const List kept = tesk_filter_qzbps(list);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].as_map().find("id")->as_str(), "1");
    EXPECT_EQ(kept[0].as_map().find("_custom_fn")->as_str(), "c");
}

TEST(TeskScanner, MacTextMustBeSixHexPairs) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {{"0a 22 33 44 55 ee", true},  {"0A2233445566", true},       {"0a  22 33 44 55 ee ", true},
                 {"0a:22:33:44:55:ee", false}, {"0a 22 33 44 55", false},    {"0a 22 33 44 55 ee ff", false},
                 {"../../x", false},           {"0a 2 233 44 55 ee", false}, {"", false},
                 {"0a\t22 33 44 55 ee", false}};
    for (const auto& c : cases) EXPECT_EQ(mac_text_valid(c.text), c.valid) << c.text;
}

TEST(TeskClient, LogsInAndListsOnlyTheDeviceServers) {
    Platform p;
    auto c = p.client();
    ASSERT_TRUE(c->is_auth);
    ASSERT_TRUE(c->update_devinfo(std::nullopt));
    std::vector<std::string> names;
    for (const Map& m : c->devices()) names.push_back(m.find("name")->as_str());
    // the thermometer has no device server; the offline one is listed when asked for all
    EXPECT_EQ(names, (std::vector<std::string>{"qzbps-sim-0", "qzbps-sim-1", "offline-qzbps", "bad-mac-qzbps",
                                               "no-mac-qzbps"}));
    const ObjectPtr info = c->get_sysinfo_dict("SN-T0000");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->get_str("mac"), "02 51 5a 00 00 01");
    EXPECT_FALSE(c->get_sysinfo("nobody"));
    // an offline device cannot be opened; an unknown one is not found
    EXPECT_THROW(c->get_iostream("offline-qzbps"), Error);
    EXPECT_THROW(c->get_iostream("nobody"), KeyError);
    EXPECT_EQ(c->get_device(std::nullopt), nullptr);
}

TEST(TeskClient, AWrongPasswordIsRefusedAndNeverPrinted) {
    Platform p;
    CapturedLines lines;
    const std::string wrong = "Wrong-pw-5d1";
    auto c = p.client(wrong);
    EXPECT_FALSE(c->is_auth);
    EXPECT_FALSE(lines.with("status=401").empty());
    EXPECT_TRUE(lines.with(wrong).empty());
    EXPECT_FALSE(c->update_devinfo());  // without a token the platform answers 401
}

TEST(TeskClient, WritesCarryTheBytesAsBase64AndNothingElse) {
    Platform p;
    auto c = p.client();
    auto s = c->get_iostream("SN-T0000");
    EXPECT_EQ(s->iname(), "TeskQzbpIostream(qzbps-sim-0)");
    EXPECT_FALSE(s->need_keepalive());
    s->write(Bytes{0x01, 0x02, 0x03});
    const Value body = json_parse(p.platform->last_message_body());
    const Map& b = body.as_map();
    EXPECT_EQ(b.find("headers")->as_str(), "{}");
    EXPECT_EQ(b.find("message_type")->as_int(), 0);
    EXPECT_EQ(b.find("things_id")->as_str(), "1001");
    EXPECT_EQ(b.find("third_things_id")->as_str(), "SN-T0000");
    EXPECT_EQ(b.find("info_model_id")->as_str(), "im-qzbps");
    EXPECT_EQ(b.find("tenant_id")->as_str(), "tn-0001");
    const Value payload = json_parse(b.find("payload")->as_str());
    EXPECT_EQ(payload.as_map().find("operation_name")->as_str(), "qzbp.qzbp_req");
    EXPECT_EQ(json_dumps(*payload.as_map().find("operation_params")), R"({"base64": "AQID"})");
}

TEST(TeskClient, AReplyWithResultFalseLeavesTheReadAheadUnchanged) {
    sim::SimTeskConfig cfg;
    cfg.result_false_every = 1;
    Platform p(1, cfg);
    auto c = p.client();
    auto s = c->get_iostream("qzbps-sim-0");
    CapturedLines lines;
    EXPECT_FALSE(s->device().send_req(Bytes{1, 2, 3}));
    s->write(Bytes{1, 2, 3});
    EXPECT_EQ(s->buffered(), 0u);
    EXPECT_FALSE(lines.with("result=false").empty());
}

TEST(TeskClient, StoredEventsComeOutInTheOrderTheDeviceSentThem) {
    Platform p(1);
    auto c = p.client();
    auto d = c->get_device("qzbps-sim-0");
    ASSERT_TRUE(d);
    // stored one after another: the platform lists them newest first
    for (std::uint8_t b : {1, 2, 3}) {
        p.platform->store(0, "qzbp_event", Bytes{b});
        sleep_ms(3);
    }
    for (std::uint8_t b : {1, 2, 3}) {
        const auto e = d->get_qzbp_event(3000);
        ASSERT_TRUE(e) << int(b);
        EXPECT_EQ(*e, Bytes{b});
    }
    // the next poll lists the same second again: nothing is handed out twice
    EXPECT_FALSE(d->get_qzbp_event(10));
    // log records are a group of their own
    p.platform->store(0, "qzbp_log", Bytes{9});
    EXPECT_EQ(d->get_qzbp_log(3000), (Bytes{9}));
}

// More than one page: the device list and the stored data are read page by
// page, so a tenant of 50 devices lists all of them and a burst of events
// larger than one page between two polls loses none.
TEST(TeskClient, EveryPageIsRead) {
    Platform p(50);
    auto c = p.client();
    ASSERT_TRUE(c->update_devinfo());
    std::size_t sim_devices = 0;
    for (const Map& rec : c->devices()) {
        const Value* name = rec.find("name");
        if (name && name->is_str() && name->as_str().starts_with("qzbps-sim-")) ++sim_devices;
    }
    EXPECT_EQ(sim_devices, 50u);

    auto d = c->get_device("qzbps-sim-7");
    ASSERT_TRUE(d);
    constexpr int BURST = 25;  // two and a half pages of 10
    for (int i = 0; i < BURST; ++i) p.platform->store(7, "qzbp_event", Bytes{static_cast<std::uint8_t>(i)});
    for (int i = 0; i < BURST; ++i) {
        const auto e = d->get_qzbp_event(3000);
        ASSERT_TRUE(e) << i;
        EXPECT_EQ(*e, Bytes{static_cast<std::uint8_t>(i)});
    }
    EXPECT_FALSE(d->get_qzbp_event(10));
}

TEST(TeskClient, DevinfoIterStopsWhenLessThan200MsRemain) {
    Platform p(0);  // no simulated device: only the platform's own odd things, and nothing new comes
    auto c = p.client();
    const double start = time_now_ms();
    auto it = c->devinfo_iter(1000);
    std::size_t n = 0;
    while (it.next()) ++n;
    const double took = time_now_ms() - start;
    EXPECT_EQ(n, 2u);  // the two online things with a device server block (bad and no MAC)
    // it stops only once less than 200 ms are left, and never waits for the full second
    EXPECT_GE(took, 800 - 1);
    EXPECT_LT(took, 60000);  // a hang guard, not a speed check
}

TEST(TeskClient, APasswordCarryingRequestIsShownWithoutItsBytes) {
    sim::SimTeskConfig cfg;
    cfg.status_500_every = 3;  // login, list, then the message fails and is printed
    Platform p(1, cfg);
    auto c = p.client();
    auto d = c->get_device("qzbps-sim-0");
    CapturedLines lines;
    const Bytes secret{'p', 'w', '-', 'x', 'y', 'z'};
    {
        TraceSecretScope scope;
        EXPECT_FALSE(d->send_req(secret));
    }
    EXPECT_FALSE(lines.with("status=500").empty());
    EXPECT_TRUE(lines.with(base64_encode(secret)).empty());
    EXPECT_FALSE(lines.with("<6 bytes>").empty());
}

class TeskScan : public testing_support::TempDirTest {};

TEST_F(TeskScan, RecordsTheOnlineDevicesWithAUsableMac) {
    Platform p(2);
    DataObject a;
    a.set_item("devices", (dir_ / "devs.json").string());
    a.set_item("max", 65535);
    a.set_item("only", List{"tesk"});
    a.set_item("tesk_url", p.platform->base_url());
    a.set_item("tesk_user", std::string("tesk:") + PASSWORD);
    CapturedLines lines(LEVEL_INFO);
    auto mgr = QzbpManager::create(a, ScanSystem{});
    const auto found = mgr->scan_devices(1500);
    ASSERT_EQ(found.size(), 2u);
    for (const char* file : {"02_51_5a_00_00_01.TeskItf.json", "02_51_5a_00_00_02.TeskItf.json"})
        EXPECT_TRUE(std::filesystem::exists(dir_ / "devices" / file)) << file;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "devices"), {}), 2);
    const DataObject& trans = *found[0].attr("trans").as_object();
    EXPECT_EQ(trans.get_str("itf_repr"), "TeskItf(SN-T0000)");
    EXPECT_EQ(trans.get_str("tesk_devid"), "SN-T0000");
    EXPECT_EQ(trans.keys().back(), "tesk_devid");
    const DataObject& device = *found[0].attr("device").as_object();
    EXPECT_EQ(device.get_str("mac"), "02 51 5a 00 00 01");
    EXPECT_FALSE(device.get_object("sysinfo")->has("mac"));
    EXPECT_TRUE(lines.with(PASSWORD).empty());
    EXPECT_TRUE(mgr->blind_reasons().empty());
}

TEST_F(TeskScan, ARefusedLoginEndsOnlyTheCloudThread) {
    Platform p(1);
    DataObject a;
    a.set_item("devices", (dir_ / "devs.json").string());
    a.set_item("only", List{"tesk"});
    a.set_item("tesk_url", p.platform->base_url());
    a.set_item("tesk_user", "tesk:wrong:extra");
    CapturedLines lines;
    auto mgr = QzbpManager::create(a, ScanSystem{});
    EXPECT_TRUE(mgr->scan_devices(500).empty());
    EXPECT_FALSE(lines.with("TeskItf.on_init failed!").empty());
    EXPECT_TRUE(lines.with("wrong").empty());
    // the scan could not look at all: that is not an empty result
    const auto reasons = mgr->blind_reasons();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_NE(reasons[0].find("status 401"), std::string::npos) << reasons[0];
}

// A proxy URL with user information: the interface's printable form (the
// "start" line) and every masked record show it without its password.
TEST(TeskScanItf, AProxyPasswordIsNeverShown) {
    const auto itf = make_tesk_itf("http://127.0.0.1:1", "tesk:pw-Cloud", "http://puser:pw-Proxy@127.0.0.1:3128");
    for (const std::string& shown : {itf->describe(), json_dumps(masked_record(Value(itf->get_trans())))}) {
        EXPECT_EQ(shown.find("pw-Proxy"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("pw-Cloud"), std::string::npos) << shown;
        EXPECT_NE(shown.find("puser:******@127.0.0.1:3128"), std::string::npos) << shown;
    }
}

}  // namespace
}  // namespace qzbp

namespace qzbp {
namespace {

TEST(TeskIostreamGen, BuildsTheCloudStreamFromSettings) {
    Platform p(1);
    DataObject config;
    config.set_item("proto", "tesk");
    config.set_item("tesk_url", p.platform->base_url());
    config.set_item("tesk_user", std::string("tesk:") + PASSWORD);
    config.set_item("tesk_devid", "qzbps-sim-0");
    const auto s = iostream_gen(config);
    EXPECT_EQ(s->iname(), "TeskQzbpIostream(qzbps-sim-0)");
    config.set_item("tesk_user", "tesk");
    EXPECT_THROW(iostream_gen(config), ValueError);
    config.set_item("tesk_user", "tesk:wrong");
    EXPECT_THROW(iostream_gen(config), ConnectionError);
}

}  // namespace
}  // namespace qzbp
