#include "sim_flow_engine.hpp"

#include <algorithm>

#include "protocol/code_tables.hpp"
#include "sim_commands.hpp"
#include "sim_request.hpp"

namespace qzbp::sim {

namespace {

// Members of a node that name it rather than configure it.
bool is_identity(const std::string& key) { return key == "name" || key == "id" || key == "type" || key == "graph"; }

json default_sources() {
    return json{
        {"main",
         {{"name", "main"},
          {"nodes",
           {{{"id", "n1"}, {"name", "inject1"}, {"type", "inject"}, {"interval", 1000}},
            {{"id", "n2"}, {"name", "debug1"}, {"type", "debug"}, {"level", "info"}}}}}},
        {"aux",
         {{"name", "aux"},
          {"nodes",
           {{{"id", "a1"}, {"name", "timer1"}, {"type", "inject"}, {"interval", 60000}},
            {{"id", "a2"}, {"name", "log1"}, {"type", "debug"}, {"level", "warn"}}}}}},
    };
}

std::string text_of(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A graph source as a graph file gives it: a name and a list of node
// objects, each with a name; anything else is not a graph.
bool valid_source(const json& g) {
    if (!g.is_object() || text_of(g, "name").empty()) return false;
    const auto nodes = g.find("nodes");
    if (nodes == g.end() || !nodes->is_array()) return false;
    return std::all_of(nodes->begin(), nodes->end(),
                       [](const json& n) { return n.is_object() && !text_of(n, "name").empty(); });
}

// The graphs of a graph file: one graph, {"graphs": [...]}, or a list.
std::optional<std::vector<json>> graphs_of_file(const json& j) {
    std::vector<json> out;
    if (j.is_object() && j.contains("graphs") && j["graphs"].is_array()) {
        for (const auto& g : j["graphs"]) out.push_back(g);
    } else if (j.is_array()) {
        for (const auto& g : j) out.push_back(g);
    } else {
        out.push_back(j);
    }
    if (out.empty() || !std::all_of(out.begin(), out.end(), valid_source)) return std::nullopt;
    return out;
}

// Drops the nodes of graph `name` from the node table.
void drop_nodes(SimDevice::State& st, const std::string& name) {
    for (auto it = st.nodes.begin(); it != st.nodes.end();) {
        if (text_of(*it, "graph") == name) it = st.nodes.erase(it);
        else ++it;
    }
}

json overlay_repo(const SimDevice::State& st, const std::string& graph, const std::string& node, json props);

// The graph's nodes in the node table, as its source and the repository give
// them; false (and none of them) when the table cannot take them all.
bool install_nodes(SimDevice::State& st, const std::string& name, const json& src) {
    drop_nodes(st, name);
    if (st.nodes.size() + src["nodes"].size() > SIM_MAX_NODES) return false;
    for (const auto& n : src["nodes"]) {
        json node = overlay_repo(st, name, text_of(n, "name"), n);
        node["graph"] = name;
        st.nodes[text_of(n, "name")] = std::move(node);
    }
    return true;
}

// Defines (or redefines) a graph from its source, stopped; false when the
// node table is full.
bool define(SimDevice::State& st, const json& src) {
    const std::string name = text_of(src, "name");
    json names = json::array();
    for (const auto& n : src["nodes"]) names.push_back(n["name"]);
    if (!install_nodes(st, name, src)) return false;
    st.graph_src[name] = src;
    st.graphs[name] = json{{"name", name}, {"nodes", names}, {"state", "stopped"}, {"loads", 0}};
    return true;
}

json overlay_repo(const SimDevice::State& st, const std::string& graph, const std::string& node, json props) {
    const std::string prefix = graph + "." + node + ".";
    for (const auto& [key, value] : st.repo.items())
        if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0)
            props[key.substr(prefix.size())] = value;
    return props;
}

const json* source_node(const SimDevice::State& st, const std::string& graph, const std::string& node) {
    const auto g = st.graph_src.find(graph);
    if (g == st.graph_src.end()) return nullptr;
    for (const auto& n : (*g)["nodes"])
        if (text_of(n, "name") == node) return &n;
    return nullptr;
}

}  // namespace

void sim_flow_reset(SimDevice::State& st) {
    st.graphs = json::object();
    st.graph_src = json::object();
    st.nodes = json::object();
    st.packages = json::array();
    const json sources = default_sources();
    for (const auto& [name, src] : sources.items()) define(st, src);
    sim_flow_load(st, "main");
}

json* sim_flow_find_node(SimDevice::State& st, const std::string& key) {
    for (auto& [name, node] : st.nodes.items())
        if (name == key || (node.contains("id") && node["id"] == key)) return &node;
    return nullptr;
}

bool sim_flow_node_running(const SimDevice::State& st, const json& node) {
    const std::string graph = text_of(node, "graph");
    if (graph.empty()) return true;
    const auto g = st.graphs.find(graph);
    return g != st.graphs.end() && text_of(*g, "state") == "running";
}

json sim_flow_node_stored(const SimDevice::State& st, const json& node) {
    const std::string graph = text_of(node, "graph");
    const std::string name = text_of(node, "name");
    json props = node;
    if (const json* src = source_node(st, graph, name)) {
        props = *src;
        props["graph"] = graph;
    }
    return overlay_repo(st, graph, name, std::move(props));
}

bool sim_flow_repo_store(SimDevice::State& st, const json& node, const json& props) {
    const std::string prefix = text_of(node, "graph") + "." + text_of(node, "name") + ".";
    json merged = st.repo;
    for (const auto& [key, value] : props.items())
        if (!is_identity(key)) merged[prefix + key] = value;
    if (merged.size() > SIM_MAX_REPO_ENTRIES) return false;
    st.repo = std::move(merged);
    return true;
}

bool sim_flow_load(SimDevice::State& st, const std::string& name) {
    const auto src = st.graph_src.find(name);
    if (src == st.graph_src.end()) return false;
    if (!install_nodes(st, name, *src)) {
        st.graphs[name]["state"] = "stopped";
        return false;
    }
    auto& g = st.graphs[name];
    g["state"] = "running";
    g["loads"] = g.value("loads", 0) + 1;
    return true;
}

void sim_flow_delete_all(SimDevice::State& st) {
    for (const auto& [name, g] : st.graphs.items()) drop_nodes(st, name);
    st.graphs = json::object();
    st.graph_src = json::object();
}

std::int32_t sim_flow_package(SimDevice::State& st, std::uint16_t id, const Bytes& data) {
    std::string kind = "bin";
    std::int32_t status = QZBP_STATUS_OK;
    if (id == SIM_GRAPH_ID_JSON) {
        kind = "json";
        const auto j = sim_parse_json(sim_cut_zero(data));
        const auto graphs = j ? graphs_of_file(*j) : std::nullopt;
        std::size_t new_graphs = 0;
        if (graphs)
            for (const auto& g : *graphs) new_graphs += st.graph_src.contains(text_of(g, "name")) ? 0 : 1;
        if (!graphs) status = QZBP_STATUS_INVAL;
        else if (st.graph_src.size() + new_graphs > SIM_MAX_GRAPHS) status = QZBP_STATUS_NOMEM;
        else
            for (const auto& g : *graphs)
                if (!define(st, g)) status = QZBP_STATUS_NOMEM;
    } else if (id == 2) {
        kind = "zip";
        static constexpr std::uint8_t ZIP_MAGIC[] = {'P', 'K', 3, 4};
        if (data.size() < 4 || !std::equal(std::begin(ZIP_MAGIC), std::end(ZIP_MAGIC), data.begin()))
            status = QZBP_STATUS_NOT_ZIP;
    } else if (id == 3) {
        kind = "zip.aes";
    }
    json entry{{"id", id}, {"size", data.size()}, {"kind", kind}, {"status", status}};
    st.packages.push_back(std::move(entry));
    while (st.packages.size() > SIM_MAX_PACKAGES) st.packages.erase(st.packages.begin());
    return status;
}

}  // namespace qzbp::sim
