// The simulator under hostile peers on a shared network: floods of queries,
// deep JSON, tables grown without end, a serial line nobody reads, a planted
// sandbox root and secrets in the frame log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "ovis/ovis_packet.hpp"
#include "frame_log.hpp"
#include "protocol/payloads.hpp"
#include "sim_commands.hpp"
#include "sim_fixture.hpp"
#include "sim_sandbox.hpp"
#include "sim_server.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"

namespace qzbp::sim::testing {
namespace {

// --- Ovis queries ------------------------------------------------------------------

TEST(SimHostileOvis, OneDatagramOfQueriesIsAnsweredOnce) {
    SimOvisHub hub;
    sim_hub_populate(hub, SimConfig{}, 3);
    Bytes flood;
    const Bytes q = ovis_packet_make(OVIS_CODE_QUERY);
    for (int i = 0; i < 5000; ++i) flood.insert(flood.end(), q.begin(), q.end());
    EXPECT_EQ(hub.on_bytes("10.0.0.9:4000", flood).size(), 3u);
}

TEST(SimHostileOvis, QueriesPerPeerAreRateLimited) {
    SimOvisHub hub;
    sim_hub_populate(hub, SimConfig{}, 2);
    const Bytes q = ovis_packet_make(OVIS_CODE_QUERY);
    std::size_t reports = 0;
    const double start = time_now_ms();
    for (int i = 0; i < 200; ++i) reports += hub.on_bytes("10.0.0.9:4000", q).size();
    // Each second that the loop took (on a loaded machine) opens one more window.
    const auto windows = static_cast<std::size_t>(1 + (time_now_ms() - start) / 1000);
    EXPECT_LE(reports, 2u * SimOvisHub::QUERIES_PER_PEER_PER_S * windows);
    EXPECT_GE(reports, 2u);
    // Another peer is answered on its own budget.
    EXPECT_EQ(hub.on_bytes("10.0.0.10:4000", q).size(), 2u);
}

TEST(SimHostileOvis, QueuedOutputIsBounded) {
    SimSchedule s;
    const SimOut big{Bytes(SimSchedule::MAX_QUEUED_BYTES / 4 + 1, 0), 1000};
    int taken = 0;
    for (int i = 0; i < 10; ++i) taken += s.add("p", big, 0) ? 1 : 0;
    EXPECT_EQ(taken, 3);
    EXPECT_LE(s.queued_bytes(), SimSchedule::MAX_QUEUED_BYTES);
    s.take_due(2000);
    EXPECT_EQ(s.queued_bytes(), 0u);
    EXPECT_TRUE(s.add("p", big, 0));
}

// --- JSON nesting --------------------------------------------------------------------

std::string nested(std::size_t depth) {
    std::string j;
    for (std::size_t i = 0; i < depth; ++i) j += "{\"a\":";
    j += "1";
    j.append(depth, '}');
    return j;
}

TEST_F(SimTest, DeepJsonIsRefused) {
    cfg.mfu = 65539;
    start_logged_in();
    // A node set of 150000 levels (900 kB), in pieces.
    const Bytes text = sim_str_z(nested(150000));
    const std::size_t step = 60000;
    std::int32_t last = 1;
    for (std::size_t off = 0; off < text.size(); off += step) {
        const auto piece = ByteView(text).subspan(off, std::min(step, text.size() - off));
        last = client->st("ORV_FLOW_NODE", struct_req_orv_flow_json_frame::pack(static_cast<long>(text.size()),
                                                                                static_cast<long>(off), piece));
        if (last != QZBP_STATUS_OK) break;
    }
    EXPECT_EQ(last, QZBP_STATUS_WAIT_ACK);
    EXPECT_EQ(status_of(client->event("SET_ORV_FLOW_NODE")), QZBP_STATUS_INVAL);
    // One frame of nesting into the repository and the configuration.
    EXPECT_EQ(client->st("ORV_FLOW_NODE_REPO", sim_str_z(nested(10000))), QZBP_STATUS_INVAL);
    EXPECT_EQ(client->st("DEBUG", sim_str_z(nested(10000))), QZBP_STATUS_INVAL);
    // Within the cap all is as before.
    EXPECT_EQ(client->st("ORV_FLOW_NODE_REPO", sim_str_z(nested(SIM_MAX_JSON_DEPTH - 1))), 0);
}

// --- tables a client grows ---------------------------------------------------------------

TEST_F(SimTest, TablesAreCapped) {
    cfg.mfu = 65539;
    start_logged_in();
    // Nodes: one set adding many.
    nlohmann::json many = nlohmann::json::array();
    for (std::size_t i = 0; i < SIM_MAX_NODES + 10; ++i) many.push_back({{"name", "n" + std::to_string(i)}});
    const Bytes text = sim_str_z(many.dump());
    ASSERT_EQ(
        client->st("ORV_FLOW_NODE", struct_req_orv_flow_json_frame::pack(static_cast<long>(text.size()), 0, text)),
        QZBP_STATUS_WAIT_ACK);
    EXPECT_EQ(status_of(client->event("SET_ORV_FLOW_NODE")), QZBP_STATUS_NOMEM);
    EXPECT_LE(nlohmann::json::parse(dev->json_state("nodes")).size(), SIM_MAX_NODES);
    // Repository entries, a few at a time.
    std::int32_t status = 0;
    for (std::size_t i = 0; i < SIM_MAX_REPO_ENTRIES + 10 && status == 0; i += 5) {
        nlohmann::json entries = nlohmann::json::object();
        for (std::size_t k = i; k < i + 5; ++k) entries["r" + std::to_string(k)] = 1;
        status = client->st("ORV_FLOW_NODE_REPO", sim_str_z(entries.dump()));
    }
    EXPECT_EQ(status, QZBP_STATUS_NOMEM);
    EXPECT_LE(nlohmann::json::parse(dev->json_state("repo")).size(), SIM_MAX_REPO_ENTRIES);
    // Network-configuration keys of one interface.
    status = 0;
    for (std::size_t i = 0; i < SIM_MAX_NETCONF_KEYS + 10 && status == 0; ++i)
        status =
            client->st("NETCONF", sim_str_z(nlohmann::json{{"name", "eth0"}, {"k" + std::to_string(i), 1}}.dump()));
    EXPECT_EQ(status, QZBP_STATUS_NOMEM);
    EXPECT_LE(nlohmann::json::parse(dev->json_state("netconf"))["eth0"].size(), SIM_MAX_NETCONF_KEYS);
    // Changing what is there still works when full.
    EXPECT_EQ(client->st("NETCONF", sim_str_z(R"({"name":"eth0","ip":"10.1.1.1"})")), 0);
}

// --- a serial line nobody reads -------------------------------------------------------------

TEST(SimHostileSerial, RunEndsWhileNobodyReads) {
    // Left behind, not destroyed, when the loop hangs: the test then fails
    // instead of hanging with it.
    auto* hub = new SimOvisHub;
    sim_hub_populate(*hub, SimConfig{}, 1);
    auto* server = new SimSerialServer(*hub, "");
    const int fd = ::open(server->pty_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    auto* done = new std::promise<void>;
    auto ended = done->get_future();
    std::thread([server, done] {
        server->run(1500);
        done->set_value();
    }).detach();
    // Requests whose answers fill the line; this side never reads.
    const OvisMac mac{0x02, 0x51, 0x5A, 0x00, 0x00, 0x01};
    const Bytes req =
        ovis_packet_make(OVIS_CODE_DATA, mac, qz_pack_cmd(qz_cmd_id("NETCONF"), sim_str_z("eth0"), false, false));
    for (int i = 0; i < 400; ++i) {
        if (::write(fd, req.data(), req.size()) < 0) sleep_ms(5);
        sleep_ms(1);
    }
    // --run-ms ends the loop although every write would block.
    if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the loop hangs in a write to a line nobody reads";
        return;
    }
    delete done;
    delete server;
    delete hub;
    ::close(fd);
}

// --- the sandbox root --------------------------------------------------------------------------

class SimSandboxRoot : public SimTest {};

TEST_F(SimSandboxRoot, PlantedOrForeignRootsAreRefused) {
    const auto dir = tmp_ / "real";
    std::filesystem::create_directories(dir);
    struct Case {
        const char* what;
        std::function<std::string()> make;  // the root to open
        const char* message;
    };
    const Case cases[] = {
        {"a link as the root",
         [&] {
             std::filesystem::create_directory_symlink(dir, tmp_ / "link");
             return (tmp_ / "link").string();
         },
         "is a symbolic link"},
        {"writable by others",
         [&] {
             std::filesystem::create_directories(tmp_ / "open");
             ::chmod((tmp_ / "open").c_str(), 0777);
             return (tmp_ / "open").string();
         },
         "writable by others"},
        {"owned by another user",
         [&] {
             std::filesystem::create_directories(tmp_ / "theirs");
             if (::chown((tmp_ / "theirs").c_str(), 4242, 4242) != 0) return std::string();
             return (tmp_ / "theirs").string();
         },
         "not owned by"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = c.make();
        if (root.empty()) continue;  // cannot give a directory away without privileges
        try {
            SimSandbox box(root);
            ADD_FAILURE() << "opened";
        } catch (const FileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // A plain directory of ours opens; so does a new one.
    EXPECT_NO_THROW(SimSandbox(dir.string()));
    EXPECT_NO_THROW(SimSandbox((tmp_ / "fresh" / "dev").string()));
}

// The root lists the same entries every time (its listing does not use up
// the root's own directory position).
TEST_F(SimSandboxRoot, RootListsTheSameEveryTime) {
    const auto dir = tmp_ / "dev";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "a.bin") << "abc";
    SimSandbox box(dir.string());
    for (int i = 0; i < 3; ++i) {
        std::string text;
        ASSERT_EQ(box.list_dir("/", text), QZBP_STATUS_OK);
        EXPECT_EQ(text, "f|3|a.bin\n") << "listing " << i;
    }
}

// --- the frame log ---------------------------------------------------------------------------------

TEST_F(SimTest, FrameLogMasksSecretsAndIsOwnerOnly) {
    const auto path = tmp_ / "frames.jsonl";
    FrameLog log(path.string());
    cfg.log = &log;
    start();
    ASSERT_TRUE(client->login("admin"));
    WBuffer pw;
    pw.write_uint32(AUTH_CHANGE_PASSWORD);
    pw.write_uint32(0);
    pw.write_str("s3cr3t-n3w");
    ASSERT_EQ(client->st("AUTH", pw.data), 0);
    ASSERT_EQ(client->st("SN", sim_str_z("QZMASK01")), 0);
    const Bytes key = to_bytes("k3y-bytes-0123456789");
    WBuffer seg;
    seg.write_uint32(static_cast<std::uint32_t>(key.size()));
    seg.write_uint32(0);
    seg.write_uint32(static_cast<std::uint32_t>(key.size()));
    seg.write_binary(key);
    client->st("FIRMWARE_KEY", seg.data);
    client->st("CHIP_KEY", seg.data);
    client.reset();
    dev.reset();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    std::ifstream in(path);
    std::string line;
    int auth = 0;
    bool sn_seen = false;
    const std::string admin_hex = hex_str(to_bytes("admin"));
    const std::string new_hex = hex_str(to_bytes("s3cr3t-n3w"));
    const std::string key_hex = hex_str(key);
    int keys = 0;
    while (std::getline(in, line)) {
        EXPECT_EQ(line.find(admin_hex), std::string::npos) << line;
        EXPECT_EQ(line.find(new_hex), std::string::npos) << line;
        EXPECT_EQ(line.find(key_hex), std::string::npos) << line;
        const auto j = nlohmann::json::parse(line);
        if (j["dir"] == "rx" && j["name"] == "AUTH") {
            ++auth;
            EXPECT_EQ(j["secret"], "masked");
            EXPECT_EQ(j["payload"].get<std::string>().substr(0, 8), auth == 1 ? "00000000" : "02000000");
        }
        if (j["dir"] == "rx" && (j["name"] == "FIRMWARE_KEY" || j["name"] == "CHIP_KEY")) {
            ++keys;  // the segment's head (total, offset, length) stays readable
            EXPECT_EQ(j["secret"], "masked");
            EXPECT_EQ(j["payload"], "140000000000000014000000");
        }
        if (j["dir"] == "rx" && j["name"] == "SN") sn_seen = j["payload"] == hex_str(sim_str_z("QZMASK01"));
    }
    EXPECT_EQ(auth, 2);
    EXPECT_EQ(keys, 2);
    EXPECT_TRUE(sn_seen);  // other payloads stay whole
}

}  // namespace
}  // namespace qzbp::sim::testing
