// Flow graph: node set (in JSON pieces, or node by node on servers up to
// 0.1.4) and get, node type descriptions, the node repository, graph load,
// reload, delete and the engine's information tables.
#include "protocol/payloads.hpp"
#include "sim_commands.hpp"
#include "toolkit/rbuffer.hpp"

namespace qzbp::sim {

namespace {

json* find_node(SimRequest& r, const std::string& key) {
    for (auto& [name, node] : r.st.nodes.items())
        if (name == key || (node.contains("id") && node["id"] == key)) return &node;
    return nullptr;
}

// Applies one node object; "$result" 0 when set, 9 when not. A new node
// beyond SIM_MAX_NODES is not added and sets `full`.
json set_node(SimRequest& r, const json& node, bool& full) {
    std::string key;
    if (node.contains("id") && node["id"].is_string() && !node["id"].get<std::string>().empty()) key = node["id"];
    else if (node.contains("name") && node["name"].is_string()) key = node["name"];
    json result{{"$result", 9}};
    json* target = key.empty() ? nullptr : find_node(r, key);
    const bool adds = !target && node.contains("name") && node["name"].is_string() &&
                      !node["name"].get<std::string>().empty();
    if (adds && r.st.nodes.size() >= SIM_MAX_NODES) {
        full = true;
    } else if (adds) {
        r.st.nodes[node["name"].get<std::string>()] = json::object();
        target = &r.st.nodes[node["name"].get<std::string>()];
    }
    if (target) {
        target->update(node);
        result["$result"] = 0;
    }
    if (node.contains("name")) result["name"] = node["name"];
    else if (node.contains("id")) result["id"] = node["id"];
    return result;
}

// The whole node set, once its last piece has arrived.
void apply_node_set(SimRequest& r, const std::string& text) {
    const int evt = qz_event_id("SET_ORV_FLOW_NODE");
    const auto j = sim_parse_json(text);
    if (!j || !(j->is_object() || j->is_array())) return r.event(evt, QZBP_STATUS_INVAL);
    json results = json::array();
    bool full = false;
    if (j->is_array()) {
        for (const auto& node : *j) results.push_back(node.is_object() ? set_node(r, node, full) : json{{"$result", 9}});
    } else if (j->contains("name") || j->contains("id")) {
        results.push_back(set_node(r, *j, full));
    } else {
        // {"node name": {properties}, ...}
        for (const auto& [name, props] : j->items()) {
            json node = props.is_object() ? props : json::object();
            node["name"] = name;
            results.push_back(set_node(r, node, full));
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
    } catch (const std::exception&) {
    }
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
    apply_node_set(r, text);
}

void named_get(SimRequest& r, const json& table, int evt, bool direct) {
    RBuffer in(r.payload);
    const std::string names = in.read_str().value_or("");
    json result = json::array();
    const auto list = sim_split_names(names);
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

void graph_load(SimRequest& r, std::vector<std::string> list, int evt) {
    auto& graphs = r.st.graphs;
    if (list.empty())
        for (const auto& [k, v] : graphs.items()) list.push_back(k);
    json result = json::array();
    for (const auto& n : list) {
        const bool known = graphs.contains(n);
        if (known) graphs[n]["state"] = "running";
        result.push_back(json{{"name", n}, {"$result", known ? 0 : 9}});
    }
    r.send_json(evt, result.dump(), true);
}

}  // namespace

void cmd_flow_node(SimRequest& r) {
    if (r.id == qz_cmd_id("ORV_FLOW_NODE") && r.mode() == ServerMode::V0_1_4) return node_0_1_4(r);
    if (r.isset) return node_set_pieces(r);
    named_get(r, r.st.nodes, qz_event_id("GET_ORV_FLOW_NODE"), true);
}

void cmd_flow_node_desc(SimRequest& r) { named_get(r, r.st.node_desc, qz_event_id("GET_ORV_FLOW_NODE_DESC"), true); }

void cmd_flow_repo(SimRequest& r) {
    auto& repo = r.st.repo;
    if (!r.isset) {
        RBuffer in(r.payload);
        const auto list = sim_split_names(in.read_str().value_or(""));
        json j = json::object();
        if (list.empty()) j = repo;
        for (const auto& n : list)
            if (repo.contains(n)) j[n] = repo[n];
        return r.answer_json(j);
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

void cmd_flow_graph_info(SimRequest& r) { named_get(r, r.st.graphs, qz_event_id("GET_ORV_FLOW_GRAPH_INFO"), false); }

void cmd_flow_graph_load(SimRequest& r) {
    RBuffer in(r.payload);
    graph_load(r, sim_split_names(in.read_str().value_or("")), qz_event_id("LOAD_ORV_FLOW_GRAPH"));
}

void cmd_flow_graph_reload(SimRequest& r) {
    if (!r.payload.empty()) return r.answer(QZBP_STATUS_INVAL);
    graph_load(r, {}, qz_event_id("RELOAD_ORV_FLOW_GRAPH"));
}

void cmd_flow_graph_delete(SimRequest& r) {
    if (!r.payload.empty()) return r.answer(QZBP_STATUS_INVAL);
    r.st.graphs = json::object();
    r.answer(QZBP_STATUS_OK);
}

void cmd_flow_sys_info(SimRequest& r) {
    const json j{{"engine", "orvflow"}, {"ver", "1.2.0"}, {"node_types", r.st.node_desc.size()},
                 {"graphs", r.st.graphs.size()}, {"repo", r.st.repo.size()}};
    r.send_json(qz_event_id("GET_ORV_FLOW_SYS_INFO"), j.dump(), false);
}

void cmd_flow_run_info(SimRequest& r) {
    json g = json::array();
    for (const auto& [k, v] : r.st.graphs.items()) g.push_back(json{{"name", k}, {"state", v["state"]}});
    const json j{{"uptime_s", static_cast<long>((r.now() - r.st.boot_ms) / 1000)}, {"nodes", r.st.nodes.size()},
                 {"graphs", g}};
    r.send_json(qz_event_id("GET_ORV_FLOW_RUN_INFO"), j.dump(), false);
}

}  // namespace qzbp::sim
