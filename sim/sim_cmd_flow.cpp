// Flow graph: node set (in JSON pieces, or node by node on servers up to
// 0.1.4) and get, node type descriptions, the node repository, graph load,
// reload, delete, downloaded packages and the engine's information tables.
// The engine's model itself is in sim_flow_engine.cpp.
#include <algorithm>

#include "protocol/payloads.hpp"
#include "sim_commands.hpp"
#include "sim_flow_engine.hpp"
#include "toolkit/rbuffer.hpp"

namespace qzbp::sim {

namespace {

json* find_node(SimRequest& r, const std::string& key) { return sim_flow_find_node(r.st, key); }

// Applies one node object; "$result" 0 when set, 9 when not. A node whose
// graph is not running is not set, except through ORV_FLOW_NODE_EX (`ex`),
// which keeps its properties in the repository for the next load. A new node
// beyond SIM_MAX_NODES is not added and sets `full`.
json set_node(SimRequest& r, const json& node, bool ex, bool& full) {
    std::string key;
    if (node.contains("id") && node["id"].is_string() && !node["id"].get<std::string>().empty()) key = node["id"];
    else if (node.contains("name") && node["name"].is_string()) key = node["name"];
    json result{{"$result", 9}};
    json* target = key.empty() ? nullptr : find_node(r, key);
    const bool adds =
        !target && node.contains("name") && node["name"].is_string() && !node["name"].get<std::string>().empty();
    if (adds && r.st.nodes.size() >= SIM_MAX_NODES) {
        full = true;
    } else if (adds) {
        r.st.nodes[node["name"].get<std::string>()] = json::object();
        target = &r.st.nodes[node["name"].get<std::string>()];
    }
    if (target && !sim_flow_node_running(r.st, *target)) {
        if (!ex) target = nullptr;
        else if (sim_flow_repo_store(r.st, *target, node)) result["$result"] = 0;
        else full = true;
    } else if (target) {
        json props = node;
        props.erase("graph");  // a node stays in its graph
        target->update(props);
        result["$result"] = 0;
    }
    if (node.contains("name")) result["name"] = node["name"];
    else if (node.contains("id")) result["id"] = node["id"];
    return result;
}

// The whole node set, once its last piece has arrived.
void apply_node_set(SimRequest& r, const std::string& text, bool ex) {
    const int evt = qz_event_id("SET_ORV_FLOW_NODE");
    const auto j = sim_parse_json(text);
    if (!j || !(j->is_object() || j->is_array())) return r.event(evt, QZBP_STATUS_INVAL);
    json results = json::array();
    bool full = false;
    if (j->is_array()) {
        for (const auto& node : *j)
            results.push_back(node.is_object() ? set_node(r, node, ex, full) : json{{"$result", 9}});
    } else if (j->contains("name") || j->contains("id")) {
        results.push_back(set_node(r, *j, ex, full));
    } else {
        // {"node name": {properties}, ...}
        for (const auto& [name, props] : j->items()) {
            json node = props.is_object() ? props : json::object();
            node["name"] = name;
            results.push_back(set_node(r, node, ex, full));
        }
    }
    r.event(evt, full ? QZBP_STATUS_NOMEM : QZBP_STATUS_OK, sim_str_z(results.dump()));
}

void node_set_pieces(SimRequest& r) {
    auto& s = r.s;
    auto reset = [&] {
        s.json_cmd = -1;
        s.json_buf.clear();
    };
    std::optional<JsonPieceRequest> piece;
    try {
        piece = struct_req_orv_flow_json_frame::unpack_request(r.payload);
    } catch (const std::exception&) {}
    if (!piece || piece->json.empty()) {
        reset();
        return r.answer(QZBP_STATUS_INVAL);
    }
    if (piece->total > static_cast<std::uint64_t>(r.cfg().max_json)) {
        reset();
        return r.answer(QZBP_STATUS_LONG);
    }
    if (piece->offset == 0) {
        for (auto& other : r.st.sessions) {
            other->json_cmd = -1;
            other->json_buf.clear();
            other->json_buf.shrink_to_fit();
        }
        s.json_cmd = r.id;
        s.json_total = piece->total;
        s.json_buf.clear();
    } else if (s.json_cmd != r.id || piece->total != s.json_total || piece->offset != s.json_buf.size()) {
        reset();
        return r.answer(QZBP_STATUS_OFFSET);
    }
    if (static_cast<std::uint64_t>(piece->offset) + piece->json.size() > piece->total) {
        reset();
        return r.answer(QZBP_STATUS_INVAL);
    }
    s.json_buf.insert(s.json_buf.end(), piece->json.begin(), piece->json.end());
    if (s.json_buf.size() < s.json_total) return r.answer(QZBP_STATUS_OK);
    const std::string text = sim_cut_zero(s.json_buf);
    reset();
    r.answer(QZBP_STATUS_WAIT_ACK);
    apply_node_set(r, text, r.id == qz_cmd_id("ORV_FLOW_NODE_EX"));
}

std::string names_arg(SimRequest& r) {
    RBuffer in(r.payload);
    return in.read_str().value_or("");
}

void named_get(SimRequest& r, const json& table, int evt, bool direct) {
    json result = json::array();
    const auto list = sim_split_names(names_arg(r));
    if (list.empty()) {
        for (const auto& [k, v] : table.items()) result.push_back(v);
    } else {
        for (const auto& n : list) {
            if (table.contains(n)) result.push_back(table[n]);
            else result.push_back(json{{"$result", 9}, {"name", n}});
        }
    }
    r.send_json(evt, result.dump(), direct);
}

// Node properties: of running nodes (no names: every running node); through
// ORV_FLOW_NODE_EX also of nodes not running, as their graph file and the
// repository give them.
void node_get(SimRequest& r, bool ex) {
    json result = json::array();
    const auto list = sim_split_names(names_arg(r));
    if (list.empty()) {
        for (const auto& [k, node] : r.st.nodes.items())
            if (sim_flow_node_running(r.st, node)) result.push_back(node);
    }
    for (const auto& n : list) {
        const json* node = find_node(r, n);
        if (node && sim_flow_node_running(r.st, *node)) result.push_back(*node);
        else if (node && ex) result.push_back(sim_flow_node_stored(r.st, *node));
        else result.push_back(json{{"$result", 9}, {"name", n}});
    }
    // No node asked for and none running: nothing to report, an empty text.
    r.send_json(qz_event_id("GET_ORV_FLOW_NODE"), result.empty() ? std::string() : result.dump(), true);
}

// Filler that makes an information answer at least `cfg.flow.info_pad`
// bytes long, so that it needs many pieces.
void pad_info(SimRequest& r, json& j) {
    const std::size_t want = r.cfg().flow.info_pad;
    if (want <= j.dump().size()) return;
    j["pad"] = "";
    const std::size_t size = j.dump().size();
    if (want > size) j["pad"] = std::string(want - size, '.');
}

// ORV_FLOW_NODE of servers up to 0.1.4: one node by name, whole.
void node_0_1_4(SimRequest& r) {
    const int evt = qz_event_id("SET_ORV_FLOW_NODE");
    if (r.isset) {
        const auto q = struct_node_set_q::unpack_request(r.payload);
        const auto j = sim_parse_json(q.json);
        r.answer(QZBP_STATUS_WAIT_ACK);
        if (q.target.empty() || !j || !j->is_object()) return r.event(evt, QZBP_STATUS_INVAL);
        json* node = find_node(r, q.target);
        if (!node) return r.event(evt, QZBP_STATUS_NOT_FOUND);
        node->update(*j);
        return r.event(evt, QZBP_STATUS_OK);
    }
    const std::string target = struct_node_get_q::unpack_target(r.payload);
    json* node = target.empty() ? nullptr : find_node(r, target);
    if (!node) return r.answer(QZBP_STATUS_NOT_FOUND);
    r.answer(QZBP_STATUS_OK, sim_str_z(node->dump()));
}

// Loads the graphs named (every defined graph when none is named); the
// outcome per graph.
void graph_load(SimRequest& r, std::vector<std::string> list, int evt) {
    if (list.empty())
        for (const auto& [k, v] : r.st.graph_src.items()) list.push_back(k);
    json result = json::array();
    for (const auto& n : list) {
        const bool ok = sim_flow_load(r.st, n);
        json one{{"name", n}, {"$result", ok ? 0 : 9}};
        if (ok) one["state"] = "running";
        result.push_back(std::move(one));
    }
    r.send_json(evt, result.dump(), true);
}

}  // namespace

void cmd_flow_node(SimRequest& r) {
    if (r.id == qz_cmd_id("ORV_FLOW_NODE") && r.mode() == ServerMode::V0_1_4) return node_0_1_4(r);
    if (r.isset) return node_set_pieces(r);
    node_get(r, r.id == qz_cmd_id("ORV_FLOW_NODE_EX"));
}

void cmd_flow_node_desc(SimRequest& r) { named_get(r, r.st.node_desc, qz_event_id("GET_ORV_FLOW_NODE_DESC"), true); }

// The repository. A get names entries separated by "," (or ";"): the JSON of
// those present, an empty text when none is; no names: the whole repository.
void cmd_flow_repo(SimRequest& r) {
    auto& repo = r.st.repo;
    if (!r.isset) {
        std::string names = names_arg(r);
        std::replace(names.begin(), names.end(), ',', ';');
        const auto list = sim_split_names(names);
        if (list.empty()) return r.answer_json(repo);
        json j = json::object();
        for (const auto& n : list)
            if (repo.contains(n)) j[n] = repo[n];
        return r.answer(QZBP_STATUS_OK, sim_str_z(j.empty() ? std::string() : j.dump()));
    }
    const auto j = r.json_arg();
    if (!j) return;
    json merged = repo;
    merged.update(*j);
    if (merged.size() > SIM_MAX_REPO_ENTRIES) return r.answer(QZBP_STATUS_NOMEM);
    repo = std::move(merged);
    r.answer(QZBP_STATUS_OK);
}

void cmd_flow_repo_clear(SimRequest& r) {
    r.st.repo = json::object();
    r.answer(QZBP_STATUS_OK);
}

// Graph information by name; "raw_graph": the source graphs of every loader.
void cmd_flow_graph_info(SimRequest& r) {
    const int evt = qz_event_id("GET_ORV_FLOW_GRAPH_INFO");
    if (names_arg(r) == "raw_graph") {
        json sources = json::array();
        for (const auto& [k, v] : r.st.graph_src.items()) sources.push_back(v);
        return r.send_json(evt, sources.dump(), false);
    }
    named_get(r, r.st.graphs, evt, false);
}

void cmd_flow_graph_load(SimRequest& r) {
    graph_load(r, sim_split_names(names_arg(r)), qz_event_id("LOAD_ORV_FLOW_GRAPH"));
}

// Reloads every running graph from its graph file and the repository.
void cmd_flow_graph_reload(SimRequest& r) {
    if (!r.payload.empty()) return r.answer(QZBP_STATUS_INVAL);
    std::vector<std::string> running;
    for (const auto& [k, g] : r.st.graphs.items())
        if (g.value("state", "") == "running") running.push_back(k);
    if (running.empty()) return r.send_json(qz_event_id("RELOAD_ORV_FLOW_GRAPH"), "[]", true);
    graph_load(r, running, qz_event_id("RELOAD_ORV_FLOW_GRAPH"));
}

void cmd_flow_graph_delete(SimRequest& r) {
    if (!r.payload.empty()) return r.answer(QZBP_STATUS_INVAL);
    sim_flow_delete_all(r.st);
    r.answer(QZBP_STATUS_OK);
}

void cmd_flow_sys_info(SimRequest& r) {
    json types = json::array();
    for (const auto& [k, v] : r.st.node_desc.items()) types.push_back(k);
    json j{{"engine", "orvflow"},        {"ver", "1.2.0"},
           {"node_types", types},        {"graphs", r.st.graphs.size()},
           {"nodes", r.st.nodes.size()}, {"repo", r.st.repo.size()},
           {"packages", r.st.packages}};
    pad_info(r, j);
    r.send_json(qz_event_id("GET_ORV_FLOW_SYS_INFO"), j.dump(), false);
}

void cmd_flow_run_info(SimRequest& r) {
    json g = json::array();
    std::size_t running = 0;
    for (const auto& [k, node] : r.st.nodes.items()) running += sim_flow_node_running(r.st, node) ? 1 : 0;
    for (const auto& [k, v] : r.st.graphs.items())
        g.push_back(
            json{{"name", k}, {"state", v["state"]}, {"loads", v.value("loads", 0)}, {"nodes", v["nodes"].size()}});
    json j{{"uptime_s", static_cast<long>((r.now() - r.st.boot_ms) / 1000)}, {"nodes", running}, {"graphs", g}};
    pad_info(r, j);
    r.send_json(qz_event_id("GET_ORV_FLOW_RUN_INFO"), j.dump(), false);
}

}  // namespace qzbp::sim
