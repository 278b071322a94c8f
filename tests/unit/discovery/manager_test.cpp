// The discovery manager over serial ports made of pty pairs, with scripted
// devices on the far ends: every report form a device may give, the
// per-device files, --chk_sysinfo and the scan's limits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../support/mosquitto_broker.hpp"
#include "../toolkit/temp_dir.hpp"
#include "discovery/qzbp_manager.hpp"
#include "discovery/scan_records.hpp"
#include "../../support/pty_devices.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/json.hpp"

namespace qzbp {
namespace {

using testing_support::PtyDevices;
using testing_support::ReportForm;
using testing_support::ScriptedDevice;

// Each test builds arguments with args() and a fake interface listing with ports(), passes both to
// QzbpManager::create() and usually runs scan_devices() with a time in milliseconds. create()
// already clears old per-device files; the scan writes new ones and returns the found records.
// Tests judge a scan by those records, by the packet counters of the scripted devices, and by the
// manager's thread records and blind_reasons(). The last two tests need no manager and check the
// address listing and the masking of credentials directly.
constexpr OvisMac MAC_A{0x02, 0x11, 0x22, 0x0a, 0x0b, 0x0c};
constexpr OvisMac MAC_B{0x02, 0x11, 0x22, 0x0a, 0x0b, 0x0d};

class ManagerTest : public testing_support::TempDirTest {
protected:
    // The scan time is not among these arguments, as scan_devices() takes it directly. The
    // per-device files land in a "devices" directory next to devs.json, inside the test's own
    // temporary directory.
    DataObject args(std::int64_t chk_sysinfo = 1, bool append = false) {
        DataObject a;
        a.set_item("devices", (dir_ / "devs.json").string());
        a.set_item("max", 65535);
        a.set_item("chk_sysinfo", chk_sysinfo);
        a.set_item("append", append);
        a.set_item("only", List{"com"});
        a.set_item("baudrate", 115200);
        return a;
    }
    // Both listings are replaced, so a scan sees neither the machine's addresses nor its real
    // serial ports. The paths are captured by value because the lambda is called after this
    // function has returned.
    static ScanSystem ports(std::vector<std::string> paths) {
        ScanSystem s;
        s.local_ipv4 = [] { return std::vector<std::optional<std::string>>{}; };
        s.serial_ports = [paths] { return paths; };
        return s;
    }
    // The reference points into the record, so the record must outlive its use.
    static const DataObject& device_of(const DataObject& server) { return *server.attr("device").as_object(); }
    // A missing sysinfo becomes the text "null", which lets callers compare one string in both
    // cases.
    static std::string sysinfo_json(const DataObject& server) {
        const Value& s = device_of(server).attr("sysinfo");
        return s.is_null() ? "null" : s.as_object()->tojson();
    }
};

// The sysinfo text plays two parts: the scripted device is given it, and the found record must
// contain it.
struct FormCase {
    const char* name;
    ReportForm form;
    std::string sysinfo;
    bool probed;  // learnt over QZBP rather than from the report
};

TEST_F(ManagerTest, EveryReportFormGivesTheSystemInformation) {
    const std::vector<FormCase> cases{
        {"service info", ReportForm::ServiceInfo, R"({"qzbps_server": {"ver": "1.2.0", "mfu": 1024, "mtu": 1024}})",
         false},
        {"empty info", ReportForm::EmptyInfo, R"({"qzbps_server": {"ver": "1.0.3", "mfu": 512, "mtu": 600}})", true},
        {"empty object", ReportForm::EmptyObject, R"({"qzbps_server": "1.0.5"})", true},
        {"MAC only", ReportForm::MacOnly, R"({"qzbp_max_packet": 256})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyDevices dev({{MAC_A, c.form, c.sysinfo}});
        // Every case uses the same MAC and so the same per-device file name. Creating the manager
        // without append removes the previous case's file, so the file read below belongs to this
        // case.
        auto mgr = QzbpManager::create(args(), ports({dev.path()}));
        const auto found = mgr->scan_devices(3000);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(device_of(found[0]).get_str("mac"), "02 11 22 0a 0b 0c");
        // The scripted text is serialised again before comparing, so its own spacing does not
        // matter.
        EXPECT_EQ(sysinfo_json(found[0]), json_str_dumps(c.sysinfo, std::nullopt, false));
        // Data packets show whether the device was asked: a report that carries the information
        // must cause none, the other three forms at least one.
        EXPECT_EQ(dev.data_packets() > 0, c.probed);
        const DataObject& trans = *found[0].attr("trans").as_object();
        EXPECT_EQ(trans.tojson(), "{\"itf_repr\": \"ComItf(" + dev.path() +
                                      ":115200)\", \"itf_type\": \"ComItf\", \"com\": \"" + dev.path() +
                                      "\", \"baudrate\": 115200}");
        // the per-device file holds the same record, owner-only
        const auto file = dir_ / "devices" / "02_11_22_0a_0b_0c.ComItf.json";
        std::ifstream in(file);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, found[0].tojson(4));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask drops the file type bits from st_mode; 0600 is read and write for the owner
        // alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(ManagerTest, DeviceInfoMembersComeInTheirFixedOrder) {
    PtyDevices dev({{MAC_A, ReportForm::ServiceInfo, R"({"a": 1})"}});
    const auto found = QzbpManager::create(args(), ports({dev.path()}))->scan_devices(1000);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].keys(), (std::vector<std::string>{"device", "trans"}));
    EXPECT_EQ(device_of(found[0]).keys(), (std::vector<std::string>{"sysinfo", "mac"}));
    DataObject fixed = make_device_info(nullptr, "02 11 22 0a 0b 0c");
    // The member set is closed as well as ordered: setting a name outside it throws instead of
    // adding a member.
    EXPECT_THROW(fixed.set("name", "x"), Error);
}

TEST_F(ManagerTest, WithoutChkSysinfoNothingIsAskedOverTheDeviceProtocol) {
    // With chk_sysinfo at 1 this report form does lead to a probe, as the table of forms shows, so
    // zero data packets here comes from the flag.
    PtyDevices dev({{MAC_A, ReportForm::EmptyInfo}});
    const auto found = QzbpManager::create(args(0), ports({dev.path()}))->scan_devices(1000);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(sysinfo_json(found[0]), "null");
    EXPECT_EQ(dev.data_packets(), 0);
}

TEST_F(ManagerTest, ADeviceThatNeverAnswersSysinfoIsRecordedWithoutIt) {
    PtyDevices dev({{MAC_A, ReportForm::EmptyInfo, ""}});  // answers SYSINFO with no text
    const auto found = QzbpManager::create(args(), ports({dev.path()}))->scan_devices(3000);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(sysinfo_json(found[0]), "null");
}

TEST_F(ManagerTest, NothingAnswersGivesAnEmptyList) {
    PtyDevices dev({{MAC_A, ReportForm::Silent}});
    const auto found = QzbpManager::create(args(), ports({dev.path()}))->scan_devices(400);
    EXPECT_TRUE(found.empty());
    // At least one query reached the device, so the empty result means silence and not a port that
    // was left out.
    EXPECT_GE(dev.queries(), 1);
}

TEST_F(ManagerTest, AScanOf100MsOrLessStartsNoThread) {
    PtyDevices dev({{MAC_A}});
    auto mgr = QzbpManager::create(args(), ports({dev.path()}));
    // 100 is the boundary itself and still counts as too short. The device would answer, so zero
    // queries shows that nothing was sent.
    EXPECT_TRUE(mgr->scan_devices(100).empty());
    EXPECT_TRUE(mgr->simgr().infos_snapshot().empty());
    EXPECT_EQ(dev.queries(), 0);
}

TEST_F(ManagerTest, APortThatCannotBeOpenedCostsOnlyItsThread) {
    PtyDevices dev({{MAC_B}});
    auto mgr = QzbpManager::create(args(), ports({(dir_ / "no-such-port").string(), dev.path()}));
    const auto found = mgr->scan_devices(1000);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(device_of(found[0]).get_str("mac"), "02 11 22 0a 0b 0d");
    EXPECT_TRUE(mgr->blind_reasons().empty());  // the other port could be looked at
}

// No interface could be opened: the scan did not look at all, which is not
// an empty result; each thread says why.
TEST_F(ManagerTest, NoInterfaceOpenedMeansTheScanCouldNotLook) {
    auto mgr = QzbpManager::create(args(), ports({(dir_ / "no-such-port").string()}));
    EXPECT_TRUE(mgr->scan_devices(500).empty());
    const auto reasons = mgr->blind_reasons();
    // Stops the test if the list is empty, since reasons[0] is read next.
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_NE(reasons[0].find("no-such-port"), std::string::npos) << reasons[0];
}

TEST_F(ManagerTest, ASerialThreadRecordsOneDevicePerPort) {
    // Two devices share one port. Which of them is recorded is left open; just the count is
    // checked.
    PtyDevices dev({{MAC_A}, {MAC_B}});
    const auto found = QzbpManager::create(args(), ports({dev.path()}))->scan_devices(800);
    EXPECT_EQ(found.size(), 1u);
}

TEST_F(ManagerTest, PerDeviceDirectoryIsEmptiedUnlessAppending) {
    const auto old = dir_ / "devices" / "02_11_22_0a_0b_0c.UdpmItf.json";
    std::filesystem::create_directories(dir_ / "devices");
    std::ofstream(old) << "{}";
    // No scan follows and the manager is dropped at once, so what happens to the directory is the
    // work of create() alone. With append the old file stays; without it the file goes, and the
    // directory too once nothing is left in it.
    QzbpManager::create(args(1, true), ports({}));
    EXPECT_TRUE(std::filesystem::exists(old));
    QzbpManager::create(args(1, false), ports({}));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "devices"));
    // a directory of that name with other content keeps that content
    std::filesystem::create_directories(dir_ / "devices" / "photos");
    std::ofstream(dir_ / "devices" / "notes.txt") << "mine";
    // The per-device file is written again next to foreign content, to show that it is removed by
    // itself while the notes and the subdirectory stay.
    std::ofstream(old) << "{}";
    QzbpManager::create(args(1, false), ports({}));
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "devices" / "notes.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "devices" / "photos"));
}

TEST_F(ManagerTest, CloudCredentialsWithoutAPasswordFailTheScan) {
    DataObject a = args();
    a.set_item("only", List{"tesk"});
    a.set_item("tesk_url", "https://platform");
    // The user has no ":password" part. Unlike an unreachable broker, which costs one thread, this
    // error reaches the caller.
    a.set_item("tesk_user", "user");
    EXPECT_THROW(QzbpManager::create(a, ports({}))->scan_devices(300), ValueError);
}

// One thread for the broker, recording every device on its topic pair; a
// broker that is not there costs only that thread, and its record never
// shows the password.
TEST_F(ManagerTest, MqttScanStartsOneThreadPerBroker) {
    DataObject a = args();
    a.set_item("only", List{"mqtt"});
    auto mgr = QzbpManager::create(a, ports({}));
    EXPECT_TRUE(mgr->scan_devices(300).empty());
    EXPECT_TRUE(mgr->simgr().infos_snapshot().empty());  // no --mqtt_url: no MQTT scan

    // No broker is started on this port, so the connection fails, yet the thread's record stays in
    // the snapshot for the checks below.
    const std::string url = "127.0.0.1:" + std::to_string(testing::MosquittoBroker::free_port());
    a.set_item("mqtt_url", url);
    a.set_item("mqtt_user", "user:secret");
    a.set_item("mqtt_cid", "cid");
    mgr = QzbpManager::create(a, ports({}));
    EXPECT_TRUE(mgr->scan_devices(300).empty());
    const auto infos = mgr->simgr().infos_snapshot();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0]->itf->repr(), "MqttItf(" + url + ")");
    EXPECT_EQ(infos[0]->max, SCAN_MAX_DEFAULT);
    EXPECT_EQ(infos[0]->description().find("secret"), std::string::npos);
    // The password is hidden in the description but kept in the transport record, which needs it
    // to connect.
    EXPECT_EQ(infos[0]->itf->get_trans().get_str("mqtt_user"), "user:secret");
}

TEST_F(ManagerTest, AnInterfaceWithoutAnAddressCostsOnlyItsThread) {
    DataObject a = args();
    a.set_item("only", List{"udpm"});
    ScanSystem s = ports({});
    // One interface without an address, in contrast to the empty list from ports(), which stands
    // for no interface at all. It still gets a thread and a record, shown as "None".
    s.local_ipv4 = [] { return std::vector<std::optional<std::string>>{std::nullopt}; };
    auto mgr = QzbpManager::create(a, s);
    EXPECT_TRUE(mgr->scan_devices(300).empty());
    const auto infos = mgr->simgr().infos_snapshot();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0]->itf->repr(), "UdpmItf(None)");
}

TEST(ScanSystemTest, LoopbackIsNotAScanAddress) {
    // This reads the real addresses of the machine running the test, so the list varies and may be
    // empty.
    for (const auto& addr : local_ipv4_addresses()) EXPECT_NE(addr, std::optional<std::string>("127.0.0.1"));
}

TEST(ScanRecords, CredentialsAreMaskedWhenShown) {
    auto itf = make_mqtt_itf("broker:1883", "cid", 0, "sub", "pub", "user:secret");
    EXPECT_EQ(itf->describe().find("secret"), std::string::npos);
    const DataObject trans = itf->get_trans();
    EXPECT_EQ(trans.get_str("mqtt_user"), "user:secret");  // kept for the connection
    // Masking is applied to a copy, so the record checked next is still the one get_trans()
    // returned.
    EXPECT_EQ(json_dumps(masked_record(Value(trans.copy()))).find("secret"), std::string::npos);
    EXPECT_EQ(trans.keys(), (std::vector<std::string>{"itf_repr", "itf_type", "mqtt_url", "mqtt_user", "mqtt_cid",
                                                      "mqtt_sub", "mqtt_pub", "mqtt_qos"}));
    // Without a colon there is no password to split off, and the interface is refused when it is
    // made.
    EXPECT_THROW(make_tesk_itf("https://x", "nopassword", std::nullopt), ValueError);
}

}  // namespace
}  // namespace qzbp
