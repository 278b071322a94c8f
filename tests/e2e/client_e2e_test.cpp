// The device client against qzbps-sim over UDP multicast: the client on host
// A of the private network of scripts/netns-run, the simulated device on host
// B, every frame through OvisClient and IostreamOvis. Skipped anywhere else,
// so it never touches the machine's interfaces (ctest: client_e2e).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/qzbp_client_app.hpp"
#include "client/qzbp_client_compat.hpp"
#include "client/qzbp_fileops_ex.hpp"
#include "e2e_files.hpp"
#include "sim_tunnel.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"
#include "toolkit/progress.hpp"

namespace qzbp {
namespace {

namespace fs = std::filesystem;

// The tests derive their segment sizes from this: MFU - 40 gives 984 bytes for files, keys and
// flow graphs, MFU - 14 - 12 gives 998 for firmware. The byte counts worked out in the comments
// below change with it.
constexpr long MFU = 1024;
constexpr const char* PASSWORD = "e2e-secret";

using e2e::get;
using e2e::put;
using e2e::random_bytes;

// Order of use: start_device() creates the tunnel and fills `args`, then make_client() or
// logged_in() builds a client on both. tunnel() dereferences `sim`, so it must not be called
// before start_device(). Options a test wants different go into `args` between the two steps.
class ClientE2e : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, but gtest still calls TearDown(), which
        // therefore has to cope with no client, no device and an empty `dir`.
        if (!e2e::netns_available())
            GTEST_SKIP() << "needs the private network of scripts/netns-run (ctest: client_e2e)";
        std::string tmpl = (fs::temp_directory_path() / "qzbp-client-e2e-XXXXXX").string();
        // mkdtemp replaces the X's in place, hence the writable buffer. `dir` is assigned only
        // after success, so TearDown() never removes a path that was not created here.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        print_set_level(LEVEL_ERROR);
        ::setenv("QZBPS_SIM_PASSWORD", PASSWORD, 1);
    }
    // Takes things down in reverse order of dependence: the client talks through the stream owned
    // by `sim`, and the device's root lies inside `dir`, so the directory goes last.
    void TearDown() override {
        if (client) client->destroy();
        client.reset();
        sim.reset();
        if (!dir.empty()) fs::remove_all(dir);
    }

    // Starts the simulated device with `extra` options and opens the tunnel to it.
    void start_device(std::vector<std::string> extra = {}) {
        // The device keeps its files under dir/device. Tests read that directory directly to see
        // what really arrived, without going through the client.
        std::vector<std::string> options{"--root", (dir / "device").string(), "--run-ms",
                                         "120000", "--event-delay-ms",        "5"};
        options.insert(options.end(), extra.begin(), extra.end());
        sim = std::make_unique<e2e::SimTunnel>(QZBPS_SIM_PATH, options, 2 * MFU);
        ASSERT_TRUE(sim->ok()) << "the simulated device did not report";
        // These calls overwrite earlier values, so a test that needs another timeout or retry
        // count sets it after start_device().
        args.set("retry", Value(3));
        args.set("ack_timeout_ms", Value(1000));
        args.set("mtu", Value(MFU));
        args.set("mfu", Value(MFU));
    }
    IostreamOvis& tunnel() { return sim->stream(); }

    // The fixture keeps ownership; the returned reference is good until the next make_client() or
    // TearDown(). The client receives a pointer to `args`, not a copy made here.
    QzbpClientApp& make_client() {
        client = std::make_unique<QzbpClientApp>(tunnel(), &args);
        return *client;
    }
    QzbpClientApp& logged_in() {
        auto& c = make_client();
        // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
        // cannot be used in a function that returns a reference.
        EXPECT_TRUE(c.req_login(PASSWORD, 30));
        return c;
    }

    fs::path dir;
    // Declared before `client`, so it is destroyed after the client that was given its address.
    DataObject args;
    std::unique_ptr<e2e::SimTunnel> sim;
    std::unique_ptr<QzbpClientApp> client;
};

TEST_F(ClientE2e, LoginAndLogout) {
    start_device();
    auto& c = make_client();
    EXPECT_FALSE(c.req_fileops_readdirs("/"));  // not logged in
    // The status belongs to the latest failure, so it is read straight after the request it is
    // meant for; the wrong password below leaves a different one.
    EXPECT_EQ(last_error_status.load(), QZBP_STATUS_NO_AUTH);
    EXPECT_FALSE(c.req_login("wrong", 30));
    EXPECT_EQ(last_error_status.load(), QZBP_STATUS_PSW);
    EXPECT_FALSE(c.is_login());
    ASSERT_TRUE(c.req_login(PASSWORD, 30));
    EXPECT_TRUE(c.req_is_login());
    const auto info = c.req_get_sysinfo();
    ASSERT_TRUE(info);
    EXPECT_NE(info->find("qzbps_server"), std::string::npos);
    EXPECT_EQ(c.req_get_sn().value_or(""), "QZSIM0000001");
    EXPECT_EQ(c.req_keep_alive(30), 0);
    EXPECT_TRUE(c.req_logout());
    EXPECT_FALSE(c.is_login());
    EXPECT_FALSE(c.req_is_login());
}

TEST_F(ClientE2e, FileRoundTripIsByteExact) {
    start_device();
    auto& c = logged_in();
    // The odd 17 bytes make the last segment a short one: 307217 bytes are 312 segments of 984 and
    // a rest of 209.
    const Bytes content = random_bytes(300 * 1024 + 17, 1);
    put(dir / "out.bin", content);
    ASSERT_TRUE(c.req_fileops_write("/data/big.bin", (dir / "out.bin").string(), MFU - 40));
    ASSERT_TRUE(c.req_fileops_read("/data/big.bin", (dir / "back.bin").string(), MFU - 40));
    EXPECT_EQ(get(dir / "back.bin"), content);
    const auto entries = c.req_fileops_readdirs("/data");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0][2], "big.bin");
    EXPECT_TRUE(c.req_fileops_delete("/data/big.bin"));
    EXPECT_FALSE(c.req_fileops_read("/data/big.bin", (dir / "gone.bin").string(), MFU - 40));
}

// Every fifth answer lost: the client retries the identical frame and the
// device answers it from its cache, so no segment is written or read twice.
TEST_F(ClientE2e, FileRoundTripSurvivesLostAnswers) {
    start_device({"--drop-every", "5", "--answer-retries-from-cache"});
    // Has to follow start_device(), which sets 1000. A lost answer costs one timeout: with one
    // answer per segment, 313 segments lose about 62 each way, roughly 12 s of waiting at 200 ms
    // instead of a minute.
    args.set("ack_timeout_ms", Value(200));
    auto& c = logged_in();
    const Bytes content = random_bytes(300 * 1024 + 3, 8);
    put(dir / "out.bin", content);
    ASSERT_TRUE(c.req_fileops_write("/lossy.bin", (dir / "out.bin").string(), MFU - 40));
    // Checks the stored file itself before reading it back, so that a fault in writing cannot be
    // hidden by a matching fault in reading.
    EXPECT_EQ(get(dir / "device" / "lossy.bin"), content);
    ASSERT_TRUE(c.req_fileops_read("/lossy.bin", (dir / "back.bin").string(), MFU - 40));
    EXPECT_EQ(get(dir / "back.bin"), content);
}

TEST_F(ClientE2e, FirmwareUploadWithTheUpgradeEvent) {
    start_device();
    auto& c = logged_in();
    put(dir / "fw.bin", random_bytes(64 * 1024 + 5, 2));
    ASSERT_TRUE(c.req_firmware(7, (dir / "fw.bin").string(), MFU - 14 - 12));
    EXPECT_TRUE(c.wait_firmware_upgrade(5000));
    put(dir / "key.bin", random_bytes(300, 3));
    EXPECT_TRUE(c.req_firmware_key((dir / "key.bin").string(), MFU - 40));
    // The same 300-byte key in smaller pieces: 128 + 128 + 44, where the call above fits it into a
    // single segment of 984.
    EXPECT_TRUE(c.req_chip_key((dir / "key.bin").string(), 128));
}

TEST_F(ClientE2e, DirectoryTreeBothWays) {
    start_device();
    auto& c = logged_in();
    const fs::path src = dir / "tree";
    put(src / "a.txt", random_bytes(3000, 4));
    put(src / "sub" / "b.bin", random_bytes(1, 5));
    put(src / "sub" / "deep" / "c.bin", random_bytes(2500, 6));
    QzbpFileopsEx ex(c);
    ASSERT_TRUE(ex.fileops_write_dir(src.string(), "/tree", -1));
    const fs::path back = dir / "back";
    // fileops_read_dir reports success as 0, while fileops_write_dir above reports it as true; the
    // two assertions are not interchangeable.
    ASSERT_EQ(ex.fileops_read_dir("/tree", back.string(), -1), 0);
    for (const char* f : {"a.txt", "sub/b.bin", "sub/deep/c.bin"}) EXPECT_EQ(get(back / f), get(src / f)) << f;
    EXPECT_TRUE(c.req_fileops_delete_dir("/tree", 5000));
    EXPECT_FALSE(c.req_fileops_readdirs("/tree"));
}

TEST_F(ClientE2e, FlowGraphNodesWithMultiPieceJson) {
    start_device();
    auto& c = logged_in();
    // Long enough to need several pieces: with its JSON wrapping the node is 5046 bytes, which
    // takes six pieces of at most 984.
    const std::string code(5000, 'x');
    const std::string node = R"({"name": "f1", "type": "function", "code": ")" + code + R"("})";
    const auto set = c.req_set_orv_flow_node_ex(node, MFU - 40, 5000);
    ASSERT_TRUE(set);
    const Value outcome = json_parse(*set);
    ASSERT_TRUE(outcome.is_list()) << *set;
    EXPECT_EQ(outcome.as_list().at(0).as_map().find("$result")->as_int(), 0) << *set;
    // Names are separated by semicolons. The test never sets inject1, so it has to be a node the
    // simulated device already has; f1 is expected first, in the order asked.
    const auto got = c.req_get_orv_flow_node_ex("f1;inject1", 5000);
    ASSERT_TRUE(got);
    const Value nodes = json_parse(*got);
    ASSERT_TRUE(nodes.is_list());
    ASSERT_EQ(nodes.as_list().size(), 2u);
    EXPECT_EQ(nodes.as_list()[0].as_map().find("code")->as_str(), code);
    EXPECT_TRUE(c.req_get_orv_flow_sys_info(5000));
    EXPECT_TRUE(c.req_get_orv_flow_run_info(5000));
    EXPECT_TRUE(c.req_get_orv_flow_node_desc("", 5000));
    put(dir / "pkg.zip", random_bytes(5000, 7));
    ASSERT_TRUE(c.req_download_orv_flow_graph(1, (dir / "pkg.zip").string(), MFU - 40));
    EXPECT_TRUE(c.wait_orv_flow_graph_upgrade(5000));
}

TEST_F(ClientE2e, InformationRequests) {
    start_device();
    auto& c = logged_in();
    EXPECT_TRUE(c.req_set_sn("E2E-SN-1"));
    EXPECT_EQ(c.req_get_sn().value_or(""), "E2E-SN-1");
    // The fallback turns a missing answer into a plain mismatch instead of reading an empty
    // optional. The same six bytes in hex, 02515a000001, begin the names of the saved uploads in
    // the firmware tests below.
    EXPECT_EQ(c.req_macaddr().value_or(Bytes{}), (Bytes{0x02, 0x51, 0x5A, 0x00, 0x00, 0x01}));
    const auto cmds = c.req_list_cmd();
    ASSERT_TRUE(cmds);
    EXPECT_FALSE(cmds->empty());
    EXPECT_TRUE(c.req_get_netconf("eth0"));
    EXPECT_TRUE(c.req_get_iotconf());
    EXPECT_TRUE(c.req_get_debug());
    EXPECT_TRUE(c.req_get_stack());
    EXPECT_TRUE(c.req_get_heap());
    EXPECT_TRUE(c.req_get_cpuload(200));
    EXPECT_TRUE(c.req_get_sysstat());
    const auto app = c.req_set_appdata(Bytes{1, 2, 3});
    ASSERT_TRUE(app);
    EXPECT_EQ(app->get_int("status"), 0);
}

TEST_F(ClientE2e, ApplicationLogEvents) {
    start_device({"--app-log-period-ms", "50"});
    auto& c = logged_in();
    ASSERT_TRUE(c.req_set_app_log(0xFFFF, std::nullopt));
    // The device is started with a period of 50 ms, so 3000 ms leaves room for about 60 periods
    // before the wait counts as failed.
    const auto ev = c.event_app_log_recv(3000);
    ASSERT_TRUE(ev);
    ASSERT_TRUE(ev->tags);
    EXPECT_FALSE(ev->tags->tags.empty());
    EXPECT_TRUE(c.req_set_app_log(0, std::nullopt));
}

// --- answer forms the device may choose -----------------------------------------

// A device that keeps only 300 bytes of every write: the client sends the
// rest of each segment again until the device has taken all of it.
TEST_F(ClientE2e, FileWriteWhenTheDeviceTakesPartOfEachSegment) {
    // A full segment of 984 bytes then needs four writes: 300, 300, 300 and 84.
    start_device({"--write-take", "300"});
    auto& c = logged_in();
    const Bytes content = random_bytes(40 * 1024 + 11, 9);
    put(dir / "out.bin", content);
    ASSERT_TRUE(c.req_fileops_write("/part.bin", (dir / "out.bin").string(), MFU - 40));
    EXPECT_EQ(get(dir / "device" / "part.bin"), content);
    ASSERT_TRUE(c.req_fileops_read("/part.bin", (dir / "back.bin").string(), MFU - 40));
    EXPECT_EQ(get(dir / "back.bin"), content);
}

// Records the progress steps; optionally fails once `fail_after` bytes have
// passed, which aborts the transfer that reports them.
class StepRecorder : public ProgressDisplay {
public:
    // The default of -1 disables the failure, since update() compares only when the limit is zero
    // or more.
    explicit StepRecorder(std::int64_t fail_after = -1) : fail_after_(fail_after) {}
    // Clears the list of steps but leaves `done` alone, so `done` adds up over the recorder's
    // whole life. Use a fresh recorder where the total of one transfer matters.
    void init(std::optional<std::int64_t>, std::optional<std::string>) override { steps.clear(); }
    // `n` is the advance since the last call, not the position. The step is recorded before the
    // limit is checked, so the one that reaches the limit is counted too.
    void update(std::int64_t n) override {
        steps.push_back(n);
        done += n;
        if (fail_after_ >= 0 && done >= fail_after_) throw std::runtime_error("transfer stopped by the test");
    }
    void reset() override {}
    std::vector<std::int64_t> steps;
    std::int64_t done = 0;

private:
    std::int64_t fail_after_;
};

// A device that asks for earlier segments again: the client goes back in
// the file, and the image that arrives is the file.
TEST_F(ClientE2e, FirmwareUploadFollowsADeviceThatAsksForEarlierOffsets) {
    // Created by the test before the device starts, as the directory is handed to it by path.
    fs::create_directories(dir / "uploads");
    start_device({"--upload-rewind-every", "3", "--save-uploads", (dir / "uploads").string()});
    auto& c = logged_in();
    const Bytes image = random_bytes(50 * 1024 + 3, 10);
    put(dir / "fw.bin", image);
    ASSERT_TRUE(c.req_firmware(9, (dir / "fw.bin").string(), MFU - 14 - 12));
    EXPECT_TRUE(c.wait_firmware_upgrade(5000));
    EXPECT_EQ(get(dir / "uploads" / "02515a000001_FIRMWARE.bin"), image);
    // 5000 bytes make six segments of 984, enough for a rewind at every third to take place; a key
    // that fits one segment would not exercise it.
    const Bytes key = random_bytes(5000, 11);
    put(dir / "key.bin", key);
    ASSERT_TRUE(c.req_chip_key((dir / "key.bin").string(), MFU - 40));
    EXPECT_EQ(get(dir / "uploads" / "02515a000001_CHIP_KEY.bin"), key);
}

// An upload stopped half way and started again: the device asks for the
// offset where it stopped, the client skips ahead, and the image is whole.
TEST_F(ClientE2e, FirmwareUploadSkipsAheadWhenTheDeviceResumes) {
    fs::create_directories(dir / "uploads");
    start_device({"--upload-resume", "--save-uploads", (dir / "uploads").string()});
    const Bytes image = random_bytes(64 * 1024, 12);
    put(dir / "fw.bin", image);
    const long seg = MFU - 14 - 12;
    {
        // With steps of 998 bytes the 33rd reaches the limit: 32 steps make 31936, 33 make 32934,
        // which is past 32768. The exception shows up below as a false result from req_firmware.
        StepRecorder stop(32 * 1024);
        QzbpClientApp first(tunnel(), &args, &stop);
        ASSERT_TRUE(first.req_login(PASSWORD, 30));
        EXPECT_FALSE(first.req_firmware(9, (dir / "fw.bin").string(), seg));
        // TearDown() destroys only the fixture's `client`, so these local clients are ended by
        // hand. The first must be done with the shared tunnel before the second one starts on it.
        first.destroy();
    }
    StepRecorder steps;
    QzbpClientApp again(tunnel(), &args, &steps);
    ASSERT_TRUE(again.req_login(PASSWORD, 30));
    ASSERT_TRUE(again.req_firmware(9, (dir / "fw.bin").string(), seg));
    ASSERT_FALSE(steps.steps.empty());
    EXPECT_GE(steps.steps.front(), 32 * 1024) << "the first answer skips what the device holds";
    // The bytes skipped are reported as progress as well, so the steps still add up to the full
    // 65536.
    EXPECT_EQ(steps.done, static_cast<std::int64_t>(image.size()));
    EXPECT_TRUE(again.wait_firmware_upgrade(5000));
    EXPECT_EQ(get(dir / "uploads" / "02515a000001_FIRMWARE.bin"), image);
    again.destroy();
}

// TEST and CPULOAD in both forms a device may use: WAIT_ACK and an event
// (the default), or the data in the answer itself.
class ClientE2eDiagnostics : public ClientE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(ClientE2eDiagnostics, TestDataAndProcessorLoad) {
    std::vector<std::string> options;
    if (GetParam()) options.push_back("--direct-diag");
    start_device(options);
    auto& c = logged_in();
    EXPECT_TRUE(c.req_set_test(to_bytes("ping-e2e"), 2000));
    EXPECT_EQ(c.req_get_test(2000).value_or("(none)"), "ping-e2e");
    const auto csv = c.req_get_cpuload(300);
    ASSERT_TRUE(csv);
    // rfind with position 0 matches at the very start of the text only, so this row must come
    // first; the idle row below may stand anywhere.
    EXPECT_EQ(csv->rfind("10,main,31,10.5\n", 0), 0u) << *csv;
    EXPECT_NE(csv->find("0,idle,243,81"), std::string::npos) << *csv;
}

// Bool() runs the test with false and then true; the lambda turns the value into the test name's
// suffix, which gtest requires to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Forms, ClientE2eDiagnostics, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DirectAnswer" : "WaitAckAndEvent"; });

TEST_F(ClientE2e, CompatibilityServerBelow110) {
    start_device({"--server-version", "1.0.5"});
    // Set before the client is built, because proto mode is expected to be on as soon as the
    // constructor returns.
    args.set("enter", Value(true));
    auto compat = std::make_unique<QzbpClientApp_Compat_QS_1_0_x>(tunnel(), args);
    auto& c = *compat;
    EXPECT_TRUE(c.proto_mode());
    ASSERT_TRUE(c.req_login(PASSWORD));
    EXPECT_TRUE(c.req_get_sysinfo());
    EXPECT_TRUE(c.req_change_password(PASSWORD));
    c.destroy();
    // The object still exists here: it is destroy() that leaves proto mode, not the destructor.
    EXPECT_FALSE(c.proto_mode());
    // Back in plain mode: frames are no longer answered.
    args.set("retry", Value(0));
    // The request below is meant to fail, so no retries and a short timeout keep the wait for it
    // brief.
    args.set("ack_timeout_ms", Value(300));
    QzbpClientApp plain(tunnel(), &args);
    EXPECT_FALSE(plain.req_get_sysinfo());
}

TEST_F(ClientE2e, CompatibilityServerUpTo014) {
    start_device({"--server-version", "0.1.4"});
    args.set("enter", Value(true));
    auto c = std::make_unique<QzbpClientApp_Compat_QS_0_1_4>(tunnel(), args);
    ASSERT_TRUE(c->proto_mode());
    ASSERT_TRUE(c->req_login(PASSWORD));
    // One call carries two nodes, and each gets its own $result: 0 for the known inject1, 9 for
    // the unknown name. The call as a whole still succeeds, so callers have to look at the
    // entries.
    const auto set =
        c->req_set_orv_flow_node(R"([{"id": "n1", "name": "inject1", "interval": 50}, {"name": "nope"}])", 0, 0);
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, R"([{"$result": 0, "name": "inject1"}, {"$result": 9, "name": "nope"}])");
    // The empty name between the two semicolons yields no entry, so two nodes come back, not
    // three. The interval of 50 checked below is the one set above.
    const auto got = c->req_get_orv_flow_node("inject1;;nope", 2000);
    ASSERT_TRUE(got);
    const Value nodes = json_parse(*got);
    ASSERT_EQ(nodes.as_list().size(), 2u);
    EXPECT_EQ(nodes.as_list()[0].as_map().find("interval")->as_int(), 50);
    EXPECT_EQ(nodes.as_list()[1].as_map().find("$result")->as_int(), 9);
    // Against this old server version the _ex form is expected to return nothing, although the
    // plain form above works.
    EXPECT_FALSE(c->req_set_orv_flow_node_ex("[]", 100, 100));
    c->destroy();
    EXPECT_FALSE(c->proto_mode());
}

}  // namespace
}  // namespace qzbp
