// Flow-graph operations: JSON pieces out, direct answers and event pieces
// back, and the bounds on what a device can make the client collect.
#include <gtest/gtest.h>

#include "../toolkit/print_capture.hpp"
#include "client/qzbp_client_app.hpp"
#include "../../support/scripted_client.hpp"
#include "toolkit/rbuffer.hpp"

namespace qzbp::test {
namespace {

using FlowGraph = ScriptedClient;

// Checks flow-graph texts in both directions. An outgoing JSON text is cut into pieces, each with
// its total, offset and length, and a WAIT_ACK answer ends the sending and starts the wait for the
// outcome event. Incoming text arrives either whole in the answer or, after WAIT_ACK, as event
// pieces that must join without gap or overlap and stay within limits. The scripts feed answers
// and events together, so the events already lie in the stream when the client starts to wait.
struct Piece {
    std::uint32_t total, offset, length;
    Bytes data;
};

Piece parse_piece(const Bytes& payload) {
    RBuffer rb(payload);
    // Members in braces are initialised from left to right, so the reads follow the order total,
    // offset, length. Each is dereferenced unchecked: the payload must hold at least these 12
    // bytes.
    Piece p{*rb.read_uint32(), *rb.read_uint32(), *rb.read_uint32(), {}};
    // Whatever follows the three numbers is the data; nothing left gives an empty piece.
    p.data = rb.read_all().value_or(Bytes());
    return p;
}

TEST_F(FlowGraph, JsonGoesOutInPiecesWithItsZeroByte) {
    script = [this](const Request& r, MemoryIostream& s) {
        // The current request is already in the list, so the first two pieces get a plain answer
        // and the third gets WAIT_ACK and the outcome.
        if (requests.size() < 3) {
            s.feed(answer_to(r));
            return;
        }
        s.feed(answer_to(r, QZBP_STATUS_WAIT_ACK));
        s.feed(event_of("SET_ORV_FLOW_NODE", status_payload(0, to_bytes("[{\"$result\":0}]"))));
    };
    QzbpClientApp client(stream, &args);
    // Ten characters and the zero byte make 11 bytes. Cut by 4, they give offsets 0, 4 and 8 with
    // lengths 4, 4 and 3.
    const auto out = client.req_set_orv_flow_node_ex("0123456789", 4, 1000);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "[{\"$result\":0}]");
    ASSERT_EQ(requests.size(), 3u);
    const std::uint32_t offsets[] = {0, 4, 8};
    const std::uint32_t lengths[] = {4, 4, 3};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].name, "ORV_FLOW_NODE_EX");
        EXPECT_TRUE(requests[i].isset);
        const Piece p = parse_piece(requests[i].payload);
        EXPECT_EQ(p.total, 11u);
        EXPECT_EQ(p.offset, offsets[i]);
        EXPECT_EQ(p.length, lengths[i]);
    }
    // The zero byte is part of the text as sent: it ends the last piece and counts in the total.
    EXPECT_EQ(parse_piece(requests[2].payload).data, (Bytes{'8', '9', 0}));
}

TEST_F(FlowGraph, SetOutcomes) {
    struct Case {
        const char* what;
        // The index counts this row's requests from 0.
        std::function<void(const Request&, MemoryIostream&, std::size_t index)> device;
        bool expect;
        std::size_t pieces;
    };
    // The text again makes three pieces. With plain answers all three are sent, but without
    // WAIT_ACK there is no outcome and the operation fails. WAIT_ACK on the second piece keeps the
    // third from being sent, and a refusal, a failed event or a missing event ends it after the
    // first.
    const Case cases[] = {
        {"every piece answered 0, never WAIT_ACK",
         [](const Request& r, MemoryIostream& s, std::size_t) { s.feed(answer_to(r)); }, false, 3},
        {"WAIT_ACK on the second of three pieces",
         [](const Request& r, MemoryIostream& s, std::size_t i) {
             if (i == 0) return s.feed(answer_to(r));
             s.feed(answer_to(r, QZBP_STATUS_WAIT_ACK));
             s.feed(event_of("SET_ORV_FLOW_NODE", status_payload(0, to_bytes("{}"))));
         },
         true, 2},
        {"failed outcome event",
         [](const Request& r, MemoryIostream& s, std::size_t) {
             s.feed(answer_to(r, QZBP_STATUS_WAIT_ACK));
             s.feed(event_of("SET_ORV_FLOW_NODE", status_payload(-22)));
         },
         false, 1},
        {"refused piece", [](const Request& r, MemoryIostream& s, std::size_t) { s.feed(answer_to(r, -39)); }, false,
         1},
        {"no outcome event",
         [](const Request& r, MemoryIostream& s, std::size_t) { s.feed(answer_to(r, QZBP_STATUS_WAIT_ACK)); }, false,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        requests.clear();
        // The request under way is already counted, hence the 1 taken off.
        script = [&](const Request& r, MemoryIostream& s) { c.device(r, s, requests.size() - 1); };
        QzbpClientApp client(stream, &args);
        EXPECT_EQ(client.req_set_orv_flow_node("0123456789", 4, 200).has_value(), c.expect);
        EXPECT_EQ(requests.size(), c.pieces);
        EXPECT_EQ(requests[0].name, "ORV_FLOW_NODE");
    }
}

TEST_F(FlowGraph, DirectAnswerCarriesTheWholeText) {
    script = [](const Request& r, MemoryIostream& s) {
        const Bytes text = to_bytes("{\"n\":1}");
        // The total of 8 is the 7 characters and the zero byte.
        Bytes data = json_piece(0, 8, 0, cat({text, Bytes{0}}));
        // json_piece begins with a status of its own, so without this cut the payload would carry
        // two and every field after them would be shifted.
        data.erase(data.begin(), data.begin() + 4);  // answer_to adds the status
        s.feed(answer_to(r, 0, data));
    };
    QzbpClientApp client(stream, &args);
    EXPECT_EQ(client.req_get_orv_flow_node("a;b", 1000).value_or("-"), "{\"n\":1}");
    EXPECT_EQ(requests.back().name, "ORV_FLOW_NODE");
    EXPECT_FALSE(requests.back().isset);
    // The names go out as one text, separators included, closed by a zero byte.
    EXPECT_EQ(requests.back().payload, (Bytes{'a', ';', 'b', 0}));
    EXPECT_EQ(client.req_get_orv_flow_node_ex("a", 1000).value_or("-"), "{\"n\":1}");
    EXPECT_EQ(requests.back().name, "ORV_FLOW_NODE_EX");
    EXPECT_TRUE(client.req_get_orv_flow_node_desc("t", 1000));
    EXPECT_TRUE(client.req_load_orv_flow_graph("g", 1000));
    EXPECT_TRUE(requests.back().isset);
    EXPECT_TRUE(client.req_reload_orv_flow_graph(1000));
    // The information operations only take event pieces.
    EXPECT_FALSE(client.req_get_orv_flow_sys_info(1000));
    EXPECT_FALSE(client.req_get_orv_flow_run_info(1000));
    EXPECT_FALSE(client.req_get_orv_flow_graph_info("g", 1000));
}

// Event pieces for a WAIT_ACK answer: (offset, bytes, total) each.
struct EventCase {
    const char* what;
    std::vector<Bytes> events;
    // No value means that the collection must fail.
    std::optional<std::string> expect;
    // Text that must be logged exactly once; null where success is expected.
    const char* error = nullptr;
};

Bytes piece_event(std::int32_t status, std::uint32_t total, std::uint32_t offset, const Bytes& data, long length = -1) {
    return event_of("GET_ORV_FLOW_SYS_INFO", json_piece(status, total, offset, data, length));
}

TEST_F(FlowGraph, EventPiecesAreCollectedInOrderWithinBounds) {
    const Bytes a(100, 'a'), b(50, 'b');
    // A piece must start where the collected text ends: after 100 bytes the next offset has to be
    // 100, so 50 is an overlap, and a first offset of 100 finds 0 collected. The total may not
    // change from 150 to 160. A total of 1 << 30, or 100 bytes for a total of 50, is refused at
    // the first piece. The failed piece has offset 0 and would break the order if it were not
    // skipped.
    const EventCase cases[] = {
        {"two pieces in order",
         {piece_event(0, 150, 0, a), piece_event(0, 150, 100, b)},
         std::string(100, 'a') + std::string(50, 'b')},
        {"a failed piece is skipped",
         {piece_event(0, 150, 0, a), piece_event(-1, 150, 0, {}), piece_event(0, 150, 100, b)},
         std::string(100, 'a') + std::string(50, 'b')},
        {"out of order",
         {piece_event(0, 150, 100, b), piece_event(0, 150, 0, a)},
         std::nullopt,
         "frame.offset=100 len(bdata)=0"},
        {"overlap",
         {piece_event(0, 150, 0, a), piece_event(0, 150, 50, b)},
         std::nullopt,
         "frame.offset=50 len(bdata)=100"},
        {"total changes", {piece_event(0, 150, 0, a), piece_event(0, 160, 100, b)}, std::nullopt, "frame.total=160"},
        {"total beyond the limit", {piece_event(0, 1u << 30, 0, a)}, std::nullopt, "beyond the limits"},
        {"piece beyond its total", {piece_event(0, 50, 0, a, 100)}, std::nullopt, "beyond the limits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CapturedLines lines;
        script = [&](const Request& r, MemoryIostream& s) {
            // WAIT_ACK makes the client turn to the events, which are fed right behind it.
            s.feed(answer_to(r, QZBP_STATUS_WAIT_ACK));
            for (const auto& e : c.events) s.feed(e);
        };
        QzbpClientApp client(stream, &args);
        EXPECT_EQ(client.req_get_orv_flow_sys_info(2000), c.expect);
        if (c.error) {
            EXPECT_EQ(lines.with(c.error).size(), 1u);
        }
    }
}

TEST_F(FlowGraph, EmptyPiecesStopAtThePieceLimit) {
    QzbpClientApp client(stream, &args);
    // A 10-byte text never takes more than 11 pieces.
    for (std::size_t i = 0; i < 50; ++i) stream.feed(piece_event(0, 10, 0, {}));
    CapturedLines lines(LEVEL_ERROR);
    // Each empty piece has offset 0 and nothing is ever collected, so the order check passes every
    // time and only the count of pieces can stop the loop. The 60 s timeout is long enough not to
    // be the reason.
    EXPECT_FALSE(client._event_orv_flow_json_frame_recv("GET_ORV_FLOW_SYS_INFO", 60000));
    EXPECT_EQ(lines.with("beyond the limits").size(), 1u);
    EXPECT_GT(stream.available(), 0u);  // the rest was never read
}

TEST_F(FlowGraph, MissingEventsFailThroughTheGuard) {
    CapturedLines lines;
    script = [](const Request& r, MemoryIostream& s) { s.feed(answer_to(r, QZBP_STATUS_WAIT_ACK)); };
    QzbpClientApp client(stream, &args);
    // The request is accepted but no piece follows, so the 200 ms run out.
    EXPECT_FALSE(client.req_get_orv_flow_run_info(200));
    EXPECT_EQ(lines.with("raised in QzbpClientApp::req_get_orv_flow_run_info").size(), 1u);
}

TEST_F(FlowGraph, RepositoryAndGraphManagement) {
    script = [](const Request& r, MemoryIostream& s) {
        // Only the read gets a text; setting and clearing the repository need no more than the
        // status.
        if (r.name == "ORV_FLOW_NODE_REPO" && !r.isset) return s.feed(answer_to(r, 0, to_bytes("[1]\0")));
        s.feed(answer_to(r));
    };
    QzbpClientApp client(stream, &args);
    EXPECT_TRUE(client.req_set_orv_flow_node_repo("{\"a\":1}"));
    EXPECT_EQ(requests.back().payload, to_bytes(std::string("{\"a\":1}") + '\0'));
    EXPECT_EQ(client.req_get_orv_flow_node_repo("a").value_or("-"), "[1]");
    EXPECT_TRUE(client.req_clear_orv_flow_node_repo());
    EXPECT_EQ(requests.back().name, "CLEAR_ORV_FLOW_NODE_REPO");
    EXPECT_TRUE(client.req_delete_orv_flow_graph());
    EXPECT_EQ(requests.back().name, "DELETE_ORV_FLOW_GRAPH");
    EXPECT_TRUE(requests.back().payload.empty());

    // The event is in the stream before the wait begins, so the 1000 ms are only an upper bound.
    stream.feed(event_of("UPGRADE_ORV_FLOW_GRAPH", status_payload(0)));
    EXPECT_TRUE(client.wait_orv_flow_graph_upgrade(1000));
}

// The repository read: an empty text with status 0 is the device's answer
// (nothing of those names), unlike a failure status.
TEST_F(FlowGraph, RepositoryReadEmptyTextIsAnAnswer) {
    std::int32_t status = 0;
    // The text is a lone zero byte both times, so only the status tells the two reads apart.
    script = [&](const Request& r, MemoryIostream& s) { s.feed(answer_to(r, status, Bytes{0})); };
    QzbpClientApp client(stream, &args);
    // The "-" stands for no result, which keeps an empty text distinct from a failure.
    EXPECT_EQ(client.req_get_orv_flow_node_repo("a.b.c").value_or("-"), "");
    status = QZBP_STATUS_NOT_FOUND;
    EXPECT_FALSE(client.req_get_orv_flow_node_repo("a.b.c"));
}

}  // namespace
}  // namespace qzbp::test
