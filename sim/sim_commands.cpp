/*
 * Maps a command id to its access rules and handler, and turns a request into either a refusal or
 * a handler call. The table is built at compile time and never changes at run time, so lookups
 * hand out pointers into it and a request needs no setup beforehand. SimDevice::request calls the
 * dispatcher for a decoded frame; the login state it consults lives in the device state, shared by
 * the peers. Some handlers serve several rows and tell them apart by the request's id.
 */
#include "sim_commands.hpp"

#include <array>

namespace qzbp::sim {

namespace {

// Being consteval, the name-to-id lookup runs during compilation, so a row holds no hand-written
// id that could drift from its name. Passing false for the last argument hides the command in
// V0_1_4 mode only.
consteval SimCommand row(std::string_view name, Allow allow, Login login, void (*handle)(SimRequest&),
                         bool on_0_1_4 = true) {
    return SimCommand{name, qz_cmd_id(name), allow, login, handle, on_0_1_4};
}

// Reading identity, state and diagnostics is free (discovery and production
// lines read them before any login); every change needs a login, except the
// locate call and the interface-name query (a SET only by its wire form).
// The IoT configuration holds platform credentials, so even reading it needs
// a login; so does every file operation.
constexpr auto COMMANDS = std::to_array<SimCommand>({
    row("EXIT", Allow::Set, Login::Never, cmd_exit),
    row("RESTART", Allow::Set, Login::Always, cmd_restart),
    row("TEST", Allow::Both, Login::ForSet, cmd_test),
    row("FIRMWARE", Allow::Set, Login::Always, cmd_firmware_segment),
    row("RECOVER", Allow::Set, Login::Always, cmd_recover),
    row("FIRMWARE_KEY", Allow::Set, Login::Always, cmd_key_segment),
    row("CHIP_KEY", Allow::Set, Login::Always, cmd_key_segment),
    row("SN", Allow::Both, Login::ForSet, cmd_sn),
    row("MACADDR", Allow::Get, Login::ForSet, cmd_macaddr),
    row("AUTH", Allow::Set, Login::Never, cmd_auth),
    row("LIST_CMD", Allow::Get, Login::Never, cmd_list_cmd),
    row("CALL", Allow::Set, Login::Never, cmd_call),
    row("FILEOPS", Allow::Set, Login::Always, cmd_fileops),
    row("NETIF_NAME", Allow::Set, Login::Never, cmd_netif_name),
    row("NETCONF", Allow::Both, Login::ForSet, cmd_netconf),
    row("IOTCONF", Allow::Both, Login::Always, cmd_iotconf),
    row("FIRMWARE_CLEAR", Allow::Set, Login::Always, cmd_firmware_clear),
    row("DEBUG", Allow::Both, Login::ForSet, cmd_debug),
    row("APPDATA", Allow::Both, Login::ForSet, cmd_appdata),
    row("APPDATAS", Allow::Both, Login::ForSet, cmd_appdata),
    row("SYSINFO", Allow::Both, Login::ForSet, cmd_sysinfo),
    row("STACK", Allow::Get, Login::Never, cmd_stack),
    row("HEAP", Allow::Get, Login::Never, cmd_heap),
    row("CPULOAD", Allow::Get, Login::Never, cmd_cpuload),
    row("SYSSTAT", Allow::Get, Login::Never, cmd_sysstat),
    row("ORV_FLOW_NODE", Allow::Both, Login::ForSet, cmd_flow_node),
    row("ORV_FLOW_NODE_DESC", Allow::Get, Login::Never, cmd_flow_node_desc),
    row("CLEAR_ORV_FLOW_NODE_REPO", Allow::Set, Login::Always, cmd_flow_repo_clear),
    row("ORV_FLOW_NODE_REPO", Allow::Both, Login::ForSet, cmd_flow_repo),
    row("ORV_FLOW_NODE_EX", Allow::Both, Login::ForSet, cmd_flow_node, false),
    row("ORV_FLOW_GRAPH_INFO", Allow::Get, Login::Never, cmd_flow_graph_info),
    row("LOAD_ORV_FLOW_GRAPH", Allow::Set, Login::Always, cmd_flow_graph_load),
    row("RELOAD_ORV_FLOW_GRAPH", Allow::Set, Login::Always, cmd_flow_graph_reload),
    row("DOWNLOAD_ORV_FLOW_GRAPH", Allow::Set, Login::Always, cmd_firmware_segment),
    row("DELETE_ORV_FLOW_GRAPH", Allow::Set, Login::Always, cmd_flow_graph_delete),
    row("ORV_FLOW_SYS_INFO", Allow::Get, Login::Never, cmd_flow_sys_info),
    row("ORV_FLOW_RUN_INFO", Allow::Get, Login::Never, cmd_flow_run_info),
    row("APP_LOG_COLLECTOR", Allow::Set, Login::Always, cmd_app_log),
});

// Allow's values work as a bit mask, 1 for get and 2 for set. A get on Allow::Set computes 2 & 1 =
// 0 and is refused, while Allow::Both (3) passes either way; renumbering the enum would break this
// test.
bool allows(Allow a, bool isset) { return (static_cast<int>(a) & (isset ? 2 : 1)) != 0; }

bool needs_login(Login l, bool isset) { return l == Login::Always || (l == Login::ForSet && isset); }

}  // namespace

std::span<const SimCommand> sim_commands() { return COMMANDS; }

// Scans the table linearly and gives null for an id without a row, which callers must check. The
// pointer stays valid for the whole run.
const SimCommand* sim_command(int id) {
    for (const auto& c : COMMANDS)
        if (c.id == id) return &c;
    return nullptr;
}

void sim_dispatch(SimRequest& r) {
    const SimCommand* cmd = sim_command(r.id);
    if (!cmd) return r.answer(QZBP_STATUS_NOTSUP);
    // Direction is checked before login, so a get of RESTART from a peer without a login is told
    // CMD_NOT_GET, not NO_AUTH.
    if (!allows(cmd->allow, r.isset)) return r.answer(r.isset ? QZBP_STATUS_CMD_NOT_SET : QZBP_STATUS_CMD_NOT_GET);
    if (!cmd->on_0_1_4 && r.mode() == ServerMode::V0_1_4) return r.answer(QZBP_STATUS_NOTSUP);
    if (!r.cfg().open_access && needs_login(cmd->login, r.isset) && !r.holds_login()) {
        // If the state still records this requester as the login peer although it no longer holds
        // the login, the answer is AUTH_EXPIRED; any other peer gets NO_AUTH.
        const bool expired = r.st.login_peer == r.login_key();
        return r.answer(expired ? QZBP_STATUS_AUTH_EXPIRED : QZBP_STATUS_NO_AUTH);
    }
    // Traffic of the login holder keeps the login alive.
    if (r.holds_login() && r.st.login_expire != 0) r.st.login_expire = r.now() + r.st.login_keep_ms;
    // Runs after the expiry was extended, so a request whose handler fails still prolongs the
    // login. Exceptions pass through to SimDevice::request, which answers INVAL if the handler had
    // not answered yet.
    cmd->handle(r);
}

}  // namespace qzbp::sim
