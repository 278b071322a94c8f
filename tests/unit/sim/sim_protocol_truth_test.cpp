// The simulator speaks the protocol's own vocabulary: every command it serves
// is in CMD_LST, every status it answers is in the result table; and servers
// before 1.1.0 keep frame mode and the login for the device, not one peer.
#include <gtest/gtest.h>

#include <set>

#include "frame_log.hpp"
#include "protocol/payloads.hpp"
#include "sim_commands.hpp"
#include "sim_fixture.hpp"

namespace qzbp::sim::testing {
namespace {

TEST(SimCommandTable, EveryCommandIsInTheProtocolTable) {
    std::set<int> ids;
    for (const auto& c : sim_commands()) {
        SCOPED_TRACE(std::string(c.name));
        const auto row = qz_cmd_find_by_val(c.id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->name, c.name);
        EXPECT_NE(c.handle, nullptr);
        EXPECT_TRUE(ids.insert(c.id).second) << "served twice";
        EXPECT_EQ(sim_command(c.id), &c);
    }
    EXPECT_EQ(sim_command(qz_cmd_id("TIME")), nullptr);
}

// Requests of every served command in both directions, with payloads that
// are empty, short, garbage or plausible, logged in and not, on every server
// mode: every answer and outcome event carries a status of the table.
TEST_F(SimTest, EveryAnsweredStatusIsInTheResultTable) {
    std::vector<Bytes> sent;
    FrameLog log([&](std::string_view line) {
        const auto j = nlohmann::json::parse(line);
        if (j["dir"] != "tx" || j["kind"] == "RAW") return;
        sent.push_back(hex_parse(j["payload"].get<std::string>()));
        if (j["kind"] == "EVENT" && (j["name"] == "APP_LOG_COLLECTOR" || j["name"] == "STREAM_DISCONNECTED"))
            sent.pop_back();  // no status in these
    });
    cfg.log = &log;
    cfg.faults.interleave_events = true;
    WBuffer login_pw;
    login_pw.write_uint32(AUTH_LOGIN);
    login_pw.write_str(QZBP_DEFAULT_PASSWORD);
    const std::vector<Bytes> payloads{
        {},
        Bytes{0},
        Bytes{1, 0, 0, 0},
        Bytes(9, 0xFF),
        str_z("{\"name\":\"eth0\"}"),
        str_z("main;ghost"),
        struct_firmware::pack(1, 8, 0, 8, Bytes(8, 1)),
        struct_req_orv_flow_json_frame::pack(3, 0, to_bytes("{}")),
        struct_node_get_q::pack(to_bytes("inject1")),
        login_pw.data,
    };
    for (const char* version : {"1.1.0", "1.0.3", "0.1.4"}) {
        SCOPED_TRACE(version);
        cfg.server_version = version;
        start();
        const bool current = std::string_view(version) == "1.1.0";
        if (!current) {
            ASSERT_TRUE(client->engine().switch_to_proto(0.5));
        }
        for (const bool logged_in : {false, true}) {
            if (logged_in && current) {
                ASSERT_TRUE(client->login());
            }
            if (logged_in && !current) {
                ASSERT_EQ(client->st("AUTH", login_pw.data), 0);
            }
            for (const auto& c : sim_commands()) {
                if (c.name == "RESTART" || c.name == "RECOVER" || c.name == "EXIT" || c.name == "AUTH") continue;
                for (const bool isset : {false, true})
                    for (const auto& p : payloads) client->raw(qz_pack_cmd(c.id, p, false, isset, 65535, 7));
            }
        }
        client->raw(qz_pack_cmd(qz_cmd_id("TIME"), {}, false, false, 65535, 7));
        client.reset();
        dev.reset();
    }
    ASSERT_GT(sent.size(), 500u);
    std::set<std::int32_t> seen;
    for (const auto& payload : sent) {
        ASSERT_GE(payload.size(), 4u);
        const auto status = struct_event_ack().unpack(ByteView(payload).first(4)).status();
        EXPECT_TRUE(result_get(status)) << "status " << status << " is not in the table";
        seen.insert(status);
    }
    EXPECT_GE(seen.size(), 8u);  // the sweep reached many outcomes
}

// --- servers before 1.1.0: frame mode and login belong to the device --------------

WBuffer old_login() {
    WBuffer w;
    w.write_uint32(AUTH_LOGIN);
    w.write_str(QZBP_DEFAULT_PASSWORD);
    return w;
}

class SimOldServer : public SimTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SimOldServer, EnterThenALaterRunFromAnotherPort) {
    cfg.server_version = GetParam();
    start();
    // `enter --login`: handshake and login from one source port ...
    ASSERT_TRUE(client->engine().switch_to_proto(0.5));
    ASSERT_EQ(client->st("AUTH", old_login().data), 0);
    // ... and the run that follows comes from another: no handshake, and the
    // device is still in frame mode and logged in.
    SimClient later(*dev, "127.0.0.1:40002");
    EXPECT_EQ(later.st("SN", str_z("QZNEW0001")), 0);
    EXPECT_EQ(dev->sn(), "QZNEW0001");
    WBuffer query;
    query.write_uint32(AUTH_QUERY);
    EXPECT_EQ(later.st("AUTH", query.data), 0);
    // Leaving frame mode is device-wide too.
    EXPECT_EQ(later.st("EXIT"), 0);
    EXPECT_TRUE(client->raw(qz_pack_cmd(92, {}, false, false, 65535, 5)).empty());
    // A logout from any peer ends the device's login.
    ASSERT_TRUE(later.engine().switch_to_proto(0.5));
    WBuffer logout;
    logout.write_uint32(AUTH_LOGOUT);
    EXPECT_EQ(later.st("AUTH", logout.data), 0);
    EXPECT_EQ(client->st("SN", str_z("QZNEW0002")), QZBP_STATUS_NO_AUTH);
}

INSTANTIATE_TEST_SUITE_P(Versions, SimOldServer, ::testing::Values("1.0.3", "0.1.4"));

TEST_F(SimTest, CurrentServerKeepsTheLoginPerPeer) {
    start_logged_in();
    SimClient later(*dev, "127.0.0.1:40002");
    EXPECT_EQ(later.st("SN", str_z("QZNEW0001")), QZBP_STATUS_NO_AUTH);
}

}  // namespace
}  // namespace qzbp::sim::testing
