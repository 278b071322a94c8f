// Clients for older device servers: frame-mode handshake and EXIT, the
// shorter AUTH payloads, and node-by-node flow-graph exchanges.
#include <gtest/gtest.h>

#include "../toolkit/print_capture.hpp"
#include "client/qzbp_client_compat.hpp"
#include "../../support/scripted_client.hpp"
#include "toolkit/json.hpp"

namespace qzbp::test {
namespace {

// Runs the compatibility clients against an in-memory peer that plays an older device server. The
// peer sorts what the client writes: the raw "+++AT" is counted and, if handshake_ok, answered
// with AT+OK, and other bytes are parsed as a frame, kept in requests and handed to script. The
// handshake happens while the client is constructed, so a test sets "enter" and handshake_ok
// before that. The frame-mode tests use the 1_0_x client, the node-by-node tests the 0_1_4 client,
// and both compare the recorded requests with what the call returned.
class Compat : public ScriptedClient {
protected:
    void SetUp() override {
        // The base set-up goes first, so that the peer and script installed below are the ones in
        // force when a test body starts.
        ScriptedClient::SetUp();
        // The handshake bytes are not a frame; answer them here.
        stream.set_peer([this](ByteView w, MemoryIostream& s) {
            if (to_string(w) == "+++AT") {
                // Counted before handshake_ok is looked at, so an unanswered attempt counts too.
                ++handshakes;
                if (handshake_ok) s.feed(to_bytes("AT+OK\r\n"));
                return;
            }
            // Recorded before script runs, because script is given requests.back().
            requests.push_back(parse_request(w));
            // With a null script the request is still recorded but gets no answer, which is how a
            // test loses one.
            if (script) script(requests.back(), s);
        });
        script = [](const Request& r, MemoryIostream& s) { s.feed(answer_to(r)); };
    }
    static std::string to_string(ByteView w) { return std::string(w.begin(), w.end()); }

    int handshakes = 0;
    bool handshake_ok = true;
};

TEST_F(Compat, WithoutEnterNothingIsSentAtAll) {
    args.set("enter", Value(0));
    QzbpClientApp_Compat_QS_1_0_x client(stream, args);
    EXPECT_EQ(handshakes, 0);
    EXPECT_FALSE(client.proto_mode());
    // The flag is still true here, yet destroy sends no EXIT: frame mode was never entered, and
    // that decides.
    EXPECT_TRUE(client.exit_if_destroy());
    client.destroy();
    EXPECT_TRUE(requests.empty());
}

TEST_F(Compat, EnterHandshakeThenExitAtDestroy) {
    args.set("enter", Value(true));
    QzbpClientApp_Compat_QS_1_0_x client(stream, args);
    EXPECT_EQ(handshakes, 1);
    EXPECT_TRUE(client.proto_mode());
    // Already in frame mode, so this reports success without a second handshake and the count
    // stays at 1.
    EXPECT_TRUE(client.enter_proto());
    EXPECT_EQ(handshakes, 1);
    ASSERT_TRUE(client.req_login("pw"));  // this variant does not log out
    // Drops the recorded AUTH, so that the size check below counts only what destroy sends.
    requests.clear();
    client.destroy();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].name, "EXIT");
    EXPECT_TRUE(requests[0].isset);
    EXPECT_TRUE(requests[0].payload.empty());
    EXPECT_FALSE(client.proto_mode());
}

TEST_F(Compat, ClearedExitIfDestroyKeepsFrameMode) {
    args.set("enter", Value(1));
    QzbpClientApp_Compat_QS_1_0_x client(stream, args);
    client.set_exit_if_destroy(false);
    client.destroy();
    EXPECT_TRUE(requests.empty());
    // No EXIT went out, so the client still counts itself as in frame mode.
    EXPECT_TRUE(client.proto_mode());
}

TEST_F(Compat, FailedHandshakeStaysInPlainMode) {
    handshake_ok = false;
    args.set("enter", Value(true));
    QzbpClientApp_Compat_QS_1_0_x client(stream, args);
    EXPECT_FALSE(client.proto_mode());
    client.destroy();
    EXPECT_TRUE(requests.empty());
}

TEST_F(Compat, ExitStatusIsShownNotRecorded) {
    args.set("enter", Value(true));
    // Refuses every frame with -1. The handshake is unaffected, since the peer answers it before
    // script is reached.
    script = [](const Request& r, MemoryIostream& s) { s.feed(answer_to(r, -1)); };
    QzbpClientApp_Compat_QS_1_0_x client(stream, args);
    // A marker value: had exit_proto recorded its status, the 5 would have become -1.
    last_error_status = 5;
    EXPECT_FALSE(client.exit_proto());
    EXPECT_TRUE(client.proto_mode());
    EXPECT_EQ(last_error_status.load(), 5);
    script = nullptr;
    EXPECT_FALSE(client.exit_proto(0));  // no answer: through the guard
    EXPECT_TRUE(client.proto_mode());
}

TEST_F(Compat, LoginAndPasswordWithoutKeepAliveField) {
    QzbpClientApp_Compat_QS_1_0_x client(stream, args);
    ASSERT_TRUE(client.req_login("pw", 99));
    EXPECT_TRUE(client.is_login());
    // Code 0, then the text and its zero byte, 7 bytes in all. The 99 appears nowhere.
    EXPECT_EQ(requests.back().payload, cat({le32(0), to_bytes("pw"), Bytes{0}}));
    ASSERT_TRUE(client.req_change_password("n"));
    EXPECT_EQ(requests.back().payload, cat({le32(2), to_bytes("n"), Bytes{0}}));

    // Keep-alive sends nothing, so the cadence never produces traffic.
    requests.clear();
    EXPECT_EQ(client.req_keep_alive(30), 0);
    // The time is passed in, so 1e9 ms of silence is simulated without waiting.
    client.run_step(client.comm().last_send_time_ms() + 1e9);
    EXPECT_TRUE(requests.empty());

    script = [](const Request& r, MemoryIostream& s) { s.feed(answer_to(r, -3)); };
    // Status -3 makes the core client drop its login; this variant keeps it.
    EXPECT_FALSE(client.req_login("bad"));
    EXPECT_TRUE(client.is_login());  // left unchanged
}

// The node's id or name fills the first 32 bytes of the payload, and the text ends at the first
// zero. A payload shorter than 32 bytes must not be passed in.
std::string node_target(const Request& r) {
    const Bytes t(r.payload.begin(), r.payload.begin() + 32);
    return bytes_to_str(t);
}

TEST_F(Compat, NodesAreSetOneByOneByIdThenName) {
    // Node B is accepted first and fails later through its event; any other node is answered at
    // once.
    script = [](const Request& r, MemoryIostream& s) {
        if (node_target(r) == "B") {
            s.feed(answer_to(r, QZBP_STATUS_WAIT_ACK));
            s.feed(event_of("SET_ORV_FLOW_NODE", status_payload(-22)));
            return;
        }
        s.feed(answer_to(r));
    };
    QzbpClientApp_Compat_QS_0_1_4 client(stream, args);
    const auto out = client.req_set_orv_flow_node(R"([{"id": "alpha", "name": "A", "v": 1}, {"name": "B"}])", 0, 0);
    ASSERT_TRUE(out);
    // A is addressed by its id but reported by its name. B's -22 is not passed on: a failed node
    // gets $result 9.
    EXPECT_EQ(*out, R"([{"$result": 0, "name": "A"}, {"$result": 9, "name": "B"}])");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(node_target(requests[0]), "alpha");
    EXPECT_EQ(node_target(requests[1]), "B");
    const std::string json0 = R"({"id": "alpha", "name": "A", "v": 1})";
    // The JSON follows the 32-byte target in a field whose size json_field_len derives from the
    // text length.
    EXPECT_EQ(requests[0].payload.size(), 32 + struct_node_set_q::json_field_len(json0.size()));
    EXPECT_EQ(bytes_to_str(ByteView(requests[0].payload).subspan(32)), json0);
}

TEST_F(Compat, MalformedNodeListsFailWhole) {
    CapturedLines lines;
    QzbpClientApp_Compat_QS_0_1_4 client(stream, args);
    EXPECT_FALSE(client.req_set_orv_flow_node("[]", 0, 0));
    EXPECT_FALSE(client.req_set_orv_flow_node("{\"a\":1}", 0, 0));
    // The first node is valid, yet nothing is sent for it: the list is checked whole before the
    // first request.
    EXPECT_FALSE(client.req_set_orv_flow_node(R"([{"name": "A"}, {"v": 2}])", 0, 0));
    EXPECT_EQ(lines.with("props ({\"v\": 2}) not node name or id.").size(), 1u);
    EXPECT_TRUE(requests.empty());
}

TEST_F(Compat, NodesAreReadOneByOne) {
    CapturedLines lines;
    // Three outcomes in one read: a answers directly, b through an event, and c fails with -38.
    script = [](const Request& r, MemoryIostream& s) {
        const std::string name = node_target(r);
        if (name == "a") return s.feed(answer_to(r, 0, to_bytes("{\"name\": \"a\"}")));
        if (name == "b") {
            s.feed(answer_to(r, QZBP_STATUS_WAIT_ACK));
            s.feed(event_of("GET_ORV_FLOW_NODE", status_payload(0, to_bytes("{\"name\": \"b\"}"))));
            return;
        }
        s.feed(answer_to(r, -38));
    };
    QzbpClientApp_Compat_QS_0_1_4 client(stream, args);
    // The empty name between the two semicolons is skipped, so four items give three requests. A
    // failed node does not stop the rest and keeps its place in the result.
    const auto out = client.req_get_orv_flow_node("a;;b;c", 500);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, R"([{"name": "a"}, {"name": "b"}, {"$result": 9, "name": "c"}])");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].isset);
    EXPECT_EQ(requests[0].payload.size(), 32u);
    EXPECT_EQ(lines.with("fail to get node props of \"c\"").size(), 1u);
}

TEST_F(Compat, RawNodeOperationsAreNotSupported) {
    CapturedLines lines;
    QzbpClientApp_Compat_QS_0_1_4 client(stream, args);
    EXPECT_FALSE(client.req_set_orv_flow_node_ex("[]", 100, 100));
    EXPECT_FALSE(client.req_get_orv_flow_node_ex("a", 100));
    // The report names the base class, although the object is the compatibility client.
    EXPECT_EQ(lines.with("raised in QzbpClientApp::req_set_orv_flow_node_ex").size(), 1u);
    EXPECT_TRUE(requests.empty());
}

}  // namespace
}  // namespace qzbp::test
