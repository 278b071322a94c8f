#pragma once
// The simulator's command table and the handler of every command, by
// family. Adding a command: one function in its family's file, declared
// here, and one row in sim_commands.cpp.
#include <span>
#include <string_view>

#include "sim_request.hpp"

namespace qzbp::sim {

// Largest application or test data a device keeps.
inline constexpr std::size_t SIM_MAX_APPDATA = 4096;
// Table sizes a client can grow to; beyond them the device answers NOMEM.
inline constexpr std::size_t SIM_MAX_NODES = 256;
inline constexpr std::size_t SIM_MAX_REPO_ENTRIES = 256;
inline constexpr std::size_t SIM_MAX_NETCONF_KEYS = 32;  // per interface

// Directions a command is served in.
enum class Allow { Get = 1, Set = 2, Both = 3 };
// Which requests need a login.
enum class Login { Never, ForSet, Always };

struct SimCommand {
    std::string_view name;  // as in CMD_LST
    int id;
    Allow allow;
    Login login;
    void (*handle)(SimRequest&);
    bool on_0_1_4 = true;  // served by servers up to 0.1.4
};

// Every command the device serves, in the order LIST_CMD reports them.
std::span<const SimCommand> sim_commands();
const SimCommand* sim_command(int id);
// Checks direction, server mode and login, then runs the command's handler.
void sim_dispatch(SimRequest& r);

// Login and session (sim_cmd_session.cpp).
void cmd_exit(SimRequest& r);
void cmd_auth(SimRequest& r);
void cmd_restart(SimRequest& r);
void cmd_recover(SimRequest& r);
// Where the secret starts in a request frame's payload (the password of a
// login or a password change, the key bytes of a key segment), so that the
// frame log can leave it out;
// FrameLog::NO_SECRET for every other frame.
std::size_t sim_secret_offset(ByteView frame, bool old_server);

// Identity and configuration (sim_cmd_identity.cpp).
void cmd_sn(SimRequest& r);
void cmd_macaddr(SimRequest& r);
void cmd_list_cmd(SimRequest& r);
void cmd_call(SimRequest& r);
void cmd_netif_name(SimRequest& r);
void cmd_netconf(SimRequest& r);
void cmd_iotconf(SimRequest& r);
void cmd_debug(SimRequest& r);
void cmd_appdata(SimRequest& r);
void cmd_sysinfo(SimRequest& r);

// Files (sim_cmd_files.cpp).
void cmd_fileops(SimRequest& r);

// Uploads and firmware (sim_cmd_uploads.cpp).
void cmd_firmware_segment(SimRequest& r);  // FIRMWARE, DOWNLOAD_ORV_FLOW_GRAPH
void cmd_key_segment(SimRequest& r);       // FIRMWARE_KEY, CHIP_KEY
void cmd_firmware_clear(SimRequest& r);

// Flow graph (sim_cmd_flow.cpp).
void cmd_flow_node(SimRequest& r);  // ORV_FLOW_NODE, ORV_FLOW_NODE_EX
void cmd_flow_node_desc(SimRequest& r);
void cmd_flow_repo(SimRequest& r);
void cmd_flow_repo_clear(SimRequest& r);
void cmd_flow_graph_info(SimRequest& r);
void cmd_flow_graph_load(SimRequest& r);
void cmd_flow_graph_reload(SimRequest& r);
void cmd_flow_graph_delete(SimRequest& r);
void cmd_flow_sys_info(SimRequest& r);
void cmd_flow_run_info(SimRequest& r);

// Application log (sim_cmd_app_log.cpp).
void cmd_app_log(SimRequest& r);
// The collector's periodic records for `s`, sent by SimDevice::tick.
Bytes sim_app_log_tags(double uptime_ms, const std::string& msg);

// Diagnostics (sim_cmd_diagnostics.cpp).
void cmd_test(SimRequest& r);
void cmd_stack(SimRequest& r);
void cmd_heap(SimRequest& r);
void cmd_cpuload(SimRequest& r);
void cmd_sysstat(SimRequest& r);

}  // namespace qzbp::sim
