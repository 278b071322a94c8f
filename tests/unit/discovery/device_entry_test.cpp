// The transport table and the typed device entry: which transport a device
// entry names, the parameters shown for its connection ("used") and the
// iostream_gen record its stream is built from.
#include <gtest/gtest.h>

#include <variant>

#include "discovery/device_entry.hpp"
#include "discovery/scan_records.hpp"
#include "discovery/transport_module.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/json.hpp"

namespace qzbp {
namespace {

// Returns by value, so the record does not depend on the temporary that json_parse returns. The
// text must be a JSON object, because the result of as_object is dereferenced unchecked.
DataObject record_of(std::string_view json) { return *json_parse(json, JsonObjects::record).as_object(); }

TEST(TransportTable, NamesKindsKeysAndModulesInTableOrder) {
    struct Row {
        std::string_view name, kind, key, module;
    };
    // Row order is part of the check, since row i is compared with transports()[i] and
    // TRANSPORT_NAMES[i]. An empty module is expected for udpm and com, while the other three name
    // one.
    const std::vector<Row> rows{{"udpm", "UdpmItf", "maddr", ""},
                                {"com", "ComItf", "com", ""},
                                {"mqtt", "MqttItf", "mqtt_url", "mqtt"},
                                {"ble", "BleItf", "ble_address", "ble"},
                                {"tesk", "TeskItf", "tesk_url", "tesk"}};
    // Has to be an ASSERT, because the loop indexes both tables by the row count.
    ASSERT_EQ(transports().size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TransportDesc& d = *transports()[i];
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(d.name, rows[i].name);
        EXPECT_EQ(TRANSPORT_NAMES[i], rows[i].name);
        EXPECT_EQ(d.itf_kind, rows[i].kind);
        EXPECT_EQ(d.key, rows[i].key);
        EXPECT_EQ(d.module, rows[i].module);
        // Comparing addresses proves that both lookups return the table's own entry and not an
        // equal copy.
        EXPECT_EQ(transport_named(d.name), &d);
        EXPECT_EQ(transport_of_kind(d.itf_kind), &d);
        // The kind sits between the MAC and the extension, so 02_11_22_0a_0b_0c.UdpmItf.json has
        // to yield UdpmItf.
        EXPECT_EQ(device_file_kind("02_11_22_0a_0b_0c." + std::string(d.itf_kind) + ".json"), d.itf_kind);
    }
    EXPECT_EQ(transport_named("pigeon"), nullptr);
    EXPECT_EQ(transport_module_file("mqtt"), "qzbpcmd-mqtt.so");
}

TEST(DeviceEntry, ThePreferredTransportFirstThenTableOrder) {
    // com is present but empty and tesk_url is absent; both count as not given.
    const DataObject args =
        record_of(R"({"maddr": "239.1.2.3", "com": "", "mqtt_url": "b:1883", "ble_address": "C0:01"})");
    // The number is the index of the chosen variant alternative, which follows table order. mqtt
    // and ble win over the earlier udpm because they are preferred and have a value; com and tesk
    // have none, so the choice falls back to the first usable transport, udpm at 0.
    const std::vector<std::pair<std::string_view, std::size_t>> cases{
        {"udpm", 0}, {"com", 0}, {"mqtt", 2}, {"ble", 3}, {"tesk", 0}};
    for (const auto& [preferred, index] : cases) {
        SCOPED_TRACE(preferred);
        DataObject used;
        const DeviceEntry entry = read_device_entry(args, preferred, used);
        EXPECT_EQ(entry.index(), index);
        EXPECT_EQ(used.get_str("itf"), desc_of(entry).name);
    }
    DataObject used;
    // A port alone selects no transport. The call throws and leaves no itf behind in used.
    EXPECT_THROW(read_device_entry(record_of(R"({"com": "", "port": 9})"), "udpm", used), ValueError);
    EXPECT_FALSE(used.has("itf"));
}

// The used record as the connection message shows it, and the stream kind.
TEST(DeviceEntry, UsedRecordAndStreamRecordOfEachTransport) {
    struct Case {
        std::string_view args, used, proto;
    };
    // Port 9 replaces the default 8889, and localaddr appears as local_host. The mqtt address
    // b:1883 is shown whole and also split into broker and port, with the password masked. One
    // tesk_proxy value fills both the http and https entries.
    const std::vector<Case> cases{
        {R"({"maddr": "239.1.2.3"})",
         R"({"itf": "udpm", "host": "239.1.2.3", "port": 8889, "local_host": "0.0.0.0", "timeout_ms": 100})", "udp"},
        {R"({"maddr": "239.1.2.3", "port": 9, "localaddr": "10.0.0.2"})",
         R"({"itf": "udpm", "host": "239.1.2.3", "port": 9, "local_host": "10.0.0.2", "timeout_ms": 100})", "udp"},
        {R"({"com": "/dev/ttyX", "baudrate": 9600, "mfu": 1200})",
         R"({"itf": "com", "port": "/dev/ttyX", "baudrate": 9600, "timeout_ms": 1, "write_timeout_ms": 1500.0})",
         "serial"},
        {R"({"mqtt_url": "b:1883", "mqtt_user": "u:pw", "mqtt_cid": "c", "mqtt_sub": "s", "mqtt_pub": "p"})",
         R"({"itf": "mqtt", "url": "b:1883", "broker": "b", "port": 1883, "qos": 0, "user": "u", )"
         R"("password": "******", "clientid": "c", "pub_topic": "p", "sub_topic": "s"})",
         "mqtt"},
        {R"({"ble_address": "C0:00:00:00:00:01"})", R"({"itf": "ble", "ble_address": "C0:00:00:00:00:01"})", "ble"},
        {R"({"tesk_url": "http://p", "tesk_user": "u:pw", "tesk_proxy": "http://x:1", "tesk_devid": "d"})",
         R"({"itf": "tesk", "tesk_url": "http://p", "proxies": {"http": "http://x:1", "https": "http://x:1"}, )"
         R"("tesk_user": "u:pw"})",
         "tesk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        DataObject used;
        const DeviceEntry entry = read_device_entry(record_of(c.args), "udpm", used);
        // used goes through both calls, so it is compared only after the stream record has been
        // built.
        const DataObject record = std::visit([&](const auto& e) { return e.stream_record(used); }, entry);
        // This compares text, so key order and number form count too: 1500.0 would not match 1500.
        EXPECT_EQ(json_dumps(Value(used.copy())), c.used);
        EXPECT_EQ(record.get_str("proto"), c.proto);
    }
}

TEST(DeviceEntry, AnMqttEntryWithoutTopicsFailsBeforeAnyModule) {
    DataObject used;
    // Reading the entry succeeds without topics; only building the stream record rejects it.
    const DeviceEntry entry = read_device_entry(record_of(R"({"mqtt_url": "b:1883"})"), "udpm", used);
    // std::get also pins the alternative, since a different one would throw
    // std::bad_variant_access instead of ValueError.
    EXPECT_THROW(std::get<MqttEntry>(entry).stream_record(used), ValueError);
    EXPECT_EQ(used.get_str("url"), "b:1883");
}

}  // namespace
}  // namespace qzbp
