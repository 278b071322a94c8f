// The simulated flow-graph engine: running and stopped graphs, the
// repository fallback of the _EX requests, graph packages, and the answer
// pieces with their configurable size and faults.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/payloads.hpp"
#include "sim_fixture.hpp"
#include "sim_flow_engine.hpp"

namespace qzbp::sim::testing {
namespace {

using json = nlohmann::json;

struct Piece {
    std::uint32_t total, offset, length;
    bool operator==(const Piece&) const = default;
};

class SimFlowEngine : public SimTest {
protected:
    // Sends a node set in one piece; the outcome list of the event.
    json set_nodes(const std::string& text, const char* cmd) {
        // The size counts the closing zero. With offset 0 and the whole text as the piece, the set
        // is complete at once; the direct answer is just WAIT_ACK and the outcome of each node
        // comes in the event.
        const Bytes t = str_z(text);
        EXPECT_EQ(client->st(cmd, struct_req_orv_flow_json_frame::pack(static_cast<long>(t.size()), 0, t)),
                  QZBP_STATUS_WAIT_ACK);
        return json::parse(text_of(client->event("SET_ORV_FLOW_NODE")));
    }
    // A direct answer's piece text.
    static json direct(const std::optional<Bytes>& f) {
        // Skips the 12 bytes of the piece head (total, offset and length, four bytes each) and
        // reads up to the closing zero. This suits only an answer whose text fits in one piece.
        const Bytes d = data_of(f);
        return json::parse(std::string(d.begin() + 12, std::find(d.begin() + 12, d.end(), 0)));
    }
    json get_nodes(const std::string& names, const char* cmd) { return direct(client->req(cmd, str_z(names), false)); }
    // The heads of the event pieces that follow a WAIT_ACK.
    std::vector<Piece> pieces(const char* evt) {
        std::vector<Piece> out;
        // Ends after 0.3 s without a matching event, so a sequence that stops early returns what
        // came instead of failing here.
        while (const auto ev = client->event(evt, 0.3)) {
            RBuffer rb(data_of(ev));
            // Values in braces are evaluated from left to right, so the three reads fill total,
            // offset and length in wire order.
            out.push_back({*rb.read_uint32(), *rb.read_uint32(), *rb.read_uint32()});
        }
        return out;
    }
    json state(const char* what) { return json::parse(dev->json_state(what)); }
    std::int32_t download(std::uint16_t id, const Bytes& data) {
        // The whole file goes as one segment, so its size is given both as total and as segment
        // length. Status 0 only accepts the segment; the verdict on the content is the status of
        // the event.
        EXPECT_EQ(client->st("DOWNLOAD_ORV_FLOW_GRAPH", struct_firmware::pack(id, static_cast<long>(data.size()), 0,
                                                                              static_cast<long>(data.size()), data)),
                  0);
        return status_of(client->event("UPGRADE_ORV_FLOW_GRAPH"));
    }
};

TEST_F(SimFlowEngine, StoppedNodesGoThroughTheRepository) {
    start_logged_in();
    // timer1 belongs to the stopped graph "aux".
    EXPECT_EQ(get_nodes("timer1", "ORV_FLOW_NODE")[0], json({{"$result", 9}, {"name", "timer1"}}));
    // With nothing in the repository yet, the _EX get still finds the stopped node's interval,
    // 60000.
    EXPECT_EQ(get_nodes("timer1", "ORV_FLOW_NODE_EX")[0]["interval"], 60000);
    EXPECT_EQ(set_nodes(R"([{"name": "timer1", "interval": 5}])", "ORV_FLOW_NODE")[0]["$result"], 9);
    EXPECT_EQ(set_nodes(R"([{"name": "timer1", "interval": 5}])", "ORV_FLOW_NODE_EX")[0]["$result"], 0);
    // The _EX set landed in the repository under graph.node.key, while the plain set refused
    // before it left nothing there. The next _EX get therefore returns 5 in place of 60000.
    EXPECT_EQ(state("repo"), json({{"aux.timer1.interval", 5}}));
    EXPECT_EQ(get_nodes("timer1", "ORV_FLOW_NODE_EX")[0]["interval"], 5);
    // Loading the graph starts its nodes with the repository's values.
    EXPECT_EQ(direct(client->req("LOAD_ORV_FLOW_GRAPH", str_z("aux")))[0]["$result"], 0);
    const json got = get_nodes("timer1", "ORV_FLOW_NODE")[0];
    EXPECT_EQ(got["interval"], 5);
    EXPECT_EQ(got["graph"], "aux");
    // A set never moves a node to another graph.
    set_nodes(R"([{"name": "timer1", "graph": "main"}])", "ORV_FLOW_NODE");
    // Read from the device's own state, so the check does not depend on what the set answered.
    EXPECT_EQ(state("nodes")["timer1"]["graph"], "aux");
}

TEST_F(SimFlowEngine, NoNodeRunningGivesAnEmptyText) {
    start_logged_in();
    EXPECT_EQ(client->st("DELETE_ORV_FLOW_GRAPH"), 0);
    EXPECT_EQ(state("nodes"), json::object());
    const Bytes d = data_of(client->req("ORV_FLOW_NODE", str_z(""), false));
    // At least 13 bytes: 12 of piece head and one of text. Byte 8 is the low byte of the length,
    // byte 12 the first of the text.
    ASSERT_GE(d.size(), 13u);
    EXPECT_EQ(d[8], 1u);  // the piece: a lone zero byte
    EXPECT_EQ(d[12], 0u);
    // The repository: nothing of those names, an empty text.
    EXPECT_EQ(text_of(client->req("ORV_FLOW_NODE_REPO", str_z("a.b.c,d.e.f"), false)), "");
}

TEST_F(SimFlowEngine, PlainGraphFilesDefineGraphsAndPackagesAreListed) {
    start_logged_in();
    const std::string g2 = R"({"graphs": [{"name": "g2", "nodes": [{"name": "fn2", "type": "function"}]}]})";
    EXPECT_EQ(download(SIM_GRAPH_ID_JSON, Bytes(g2.begin(), g2.end())), 0);
    // A downloaded graph is only defined; its node fn2 can be read by the plain get after the load
    // below.
    EXPECT_EQ(state("graphs")["g2"]["state"], "stopped");
    EXPECT_EQ(direct(client->req("LOAD_ORV_FLOW_GRAPH", str_z("g2")))[0]["$result"], 0);
    EXPECT_EQ(get_nodes("fn2", "ORV_FLOW_NODE")[0]["type"], "function");
    EXPECT_EQ(client->st("ORV_FLOW_GRAPH_INFO", str_z("raw_graph"), false), QZBP_STATUS_WAIT_ACK);

    // The node has no name, which makes the file invalid although it is well-formed JSON.
    const std::string broken = R"({"name": "g3", "nodes": [{"type": "nameless"}]})";
    EXPECT_EQ(download(SIM_GRAPH_ID_JSON, Bytes(broken.begin(), broken.end())), QZBP_STATUS_INVAL);
    EXPECT_EQ(download(2, Bytes(64, 0x11)), QZBP_STATUS_NOT_ZIP);
    Bytes zip(64, 0);
    // The four signature bytes are enough to pass as a zip here; the other 60 stay zero. The 0x11
    // bytes sent before lack the signature and are refused.
    zip[0] = 'P', zip[1] = 'K', zip[2] = 3, zip[3] = 4;
    EXPECT_EQ(download(2, zip), 0);
    // The same kind of filler is accepted under id 3, which is listed as zip.aes and not held to
    // the zip signature.
    EXPECT_EQ(download(3, Bytes(64, 0x22)), 0);
    json kinds = json::array();
    for (const auto& p : state("packages")) kinds.push_back({p["id"], p["kind"], p["status"]});
    // Refused downloads are listed too, with their status, so five downloads give five entries in
    // the order they were sent.
    const json expected{{65535, "json", 0},
                        {65535, "json", QZBP_STATUS_INVAL},
                        {2, "zip", QZBP_STATUS_NOT_ZIP},
                        {2, "zip", 0},
                        {3, "zip.aes", 0}};
    EXPECT_EQ(kinds, expected);

    // Without a name the delete covers the graph loaded above as well, so fn2 is gone from the
    // running nodes.
    EXPECT_EQ(client->st("DELETE_ORV_FLOW_GRAPH"), 0);
    EXPECT_FALSE(state("nodes").contains("fn2"));
}

TEST_F(SimFlowEngine, AnswerPiecesAndTheirFaults) {
    cfg.flow.piece_max = 32;
    cfg.flow.info_pad = 150;  // 151 bytes with the zero: pieces at 0, 32, 64, 96, 128
    // Against the plain case, Reorder swaps the first two pieces, Gap leaves out the one at 32,
    // Stall leaves out the last one at 128, and HugeTotal keeps all five pieces but claims a false
    // total in each.
    const struct {
        JsonPieceFault fault;
        std::vector<std::uint32_t> offsets;
        std::uint32_t total;
    } cases[] = {
        {JsonPieceFault::None, {0, 32, 64, 96, 128}, 151},
        {JsonPieceFault::Reorder, {32, 0, 64, 96, 128}, 151},
        {JsonPieceFault::Gap, {0, 64, 96, 128}, 151},
        {JsonPieceFault::Stall, {0, 32, 64, 96}, 151},
        {JsonPieceFault::HugeTotal, {0, 32, 64, 96, 128}, 0xFFFFFFF0},
    };
    for (const auto& c : cases) {
        cfg.flow.piece_fault = c.fault;
        // The device is built anew in each round so that it takes up the fault just set; this
        // request is made without a login.
        start();
        ASSERT_EQ(client->st("ORV_FLOW_SYS_INFO", {}, false), QZBP_STATUS_WAIT_ACK);
        const auto got = pieces("GET_ORV_FLOW_SYS_INFO");
        std::vector<std::uint32_t> offsets;
        for (const auto& p : got) {
            offsets.push_back(p.offset);
            EXPECT_EQ(p.total, c.total);
            EXPECT_LE(p.length, 32u);
        }
        // Offsets are compared in order of arrival, which is what tells Reorder from None. The
        // fault's number is printed to show which round failed.
        EXPECT_EQ(offsets, c.offsets) << static_cast<int>(c.fault);
    }
}

}  // namespace
}  // namespace qzbp::sim::testing
