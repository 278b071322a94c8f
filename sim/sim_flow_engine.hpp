#pragma once
// The simulated device's flow-graph engine: graphs defined by their source
// (a graph file), typed nodes with JSON properties, a persistent node
// repository and the graph packages downloaded to the device.
//
//   graph source   {"name": "main", "nodes": [{"name": "inject1", "type": "inject", "id": "n1", ...}, ...]}
//   graph          {"name": "main", "nodes": ["inject1", ...], "state": "running" | "stopped", "loads": 1}
//   node           {"id": .., "name": .., "type": .., "graph": .., <properties>...}
//   repository     {"<graph>.<node>.<property>": value, ...}  (kept across load, reload, delete, restart)
//   package        {"id": 65535, "size": .., "kind": "json" | "zip" | "zip.aes" | "bin"}
//
// A node runs while its graph runs; a node that a set created on its own
// (no graph) always runs. Loading a graph builds its nodes from the source
// with the repository's values laid over them. Private to the simulator.
#include <cstdint>
#include <optional>
#include <string>

#include "sim_state.hpp"

namespace qzbp::sim {

inline constexpr std::size_t SIM_MAX_GRAPHS = 64;
inline constexpr std::size_t SIM_MAX_PACKAGES = 16;
// The package id of a plain graph file: -1 in the 16-bit id field.
inline constexpr std::uint16_t SIM_GRAPH_ID_JSON = 0xFFFF;

// Factory graphs: "main" (inject1, debug1; running) and "aux" (timer1,
// log1; stopped).
void sim_flow_reset(SimDevice::State& st);

// The node named or identified by `key`, or null.
json* sim_flow_find_node(SimDevice::State& st, const std::string& key);
bool sim_flow_node_running(const SimDevice::State& st, const json& node);
// The node's properties as its graph file and the repository give them.
json sim_flow_node_stored(const SimDevice::State& st, const json& node);
// Writes the node's properties into the repository; false when full.
bool sim_flow_repo_store(SimDevice::State& st, const json& node, const json& props);

// Loads (starts) a defined graph: its nodes from source and repository.
// False for an unknown graph or full node table.
bool sim_flow_load(SimDevice::State& st, const std::string& name);
// Removes every graph and its nodes (the repository stays).
void sim_flow_delete_all(SimDevice::State& st);

// A finished graph-package download: stored and listed; a plain graph file
// defines (or redefines) its graphs, stopped until loaded. Gives the status
// of the UPGRADE_ORV_FLOW_GRAPH report.
std::int32_t sim_flow_package(SimDevice::State& st, std::uint16_t id, const Bytes& data);

}  // namespace qzbp::sim
