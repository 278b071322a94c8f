#pragma once
// The flow-graph subcommands: node properties (get and set, with the _ex
// forms that fall back to the node repository), node-type descriptions,
// engine information, the node repository, and graph download, load, reload
// and delete. Each is a thin layer over one request of the device client;
// most write the device's JSON answer to --file, re-indented by 4.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qzbp {

class Subcmd;

void _subcmd_clear_orv_flow_node_repo(Subcmd& s);
void _subcmd_delete_orv_flow_graph(Subcmd& s);
void _subcmd_download_orv_flow_graph(Subcmd& s);
void _subcmd_get_orv_flow_node(Subcmd& s);
void _subcmd_get_orv_flow_node_ex(Subcmd& s);
void _subcmd_get_orv_flow_node_repo(Subcmd& s);
void _subcmd_load_orv_flow_graph(Subcmd& s);
void _subcmd_orv_flow_graph_info(Subcmd& s);
void _subcmd_orv_flow_node_desc(Subcmd& s);
void _subcmd_orv_flow_run_info(Subcmd& s);
void _subcmd_orv_flow_sys_info(Subcmd& s);
void _subcmd_reload_orv_flow_graph(Subcmd& s);
void _subcmd_set_orv_flow_node(Subcmd& s);
void _subcmd_set_orv_flow_node_ex(Subcmd& s);
void _subcmd_set_orv_flow_node_repo(Subcmd& s);

// The package id of a graph file by its name: "*.zip" (any case) 2,
// "*.zip.aes" 3, anything else -1 (a plain graph file).
int orv_flow_graph_id(std::string_view path);

// The id as the 16-bit package field carries it: -1 goes out as its two's
// complement 65535, which is what a device reading the field sees.
std::uint16_t orv_flow_graph_wire_id(int id);

// Writes a JSON answer to `path` re-indented by 4 (UTF-8, nulls and member
// order kept). An absent or empty answer leaves the file untouched and gives
// false. An answer that is not JSON is written unchanged, reported, and gives
// false.
bool orv_flow_json_result_write(const std::string& path, const std::optional<std::string>& answer);

// The properties file's text: at most `max_bytes` and valid JSON, else a
// clear error (FileError or ValueError naming the file).
std::string orv_flow_props_read(const std::string& path, std::uintmax_t max_bytes);

}  // namespace qzbp
