/*
 * Registers the session subcommands: each function hands device_subcmd_create a name, a lambda for
 * the work, a prepare step, flags and a help text. The lambdas fetch the client from the Subcmd
 * when they run, not at registration, and hold the Subcmd by reference, so it must outlive them.
 * enter and exit reach the client through older_server_client, which throws when there is no
 * compat object; the others call the app directly.
 */
#include "cli/subcmd_login.hpp"

#include "cli/devices_file.hpp"
#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/subcmd.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

namespace {

constexpr const char* ONLY_OLDER_SERVERS = "已废弃，仅对 qzbps_server<1.1.0 支持";
// is_login's result when the device is not logged in.
constexpr int NOT_LOGGED_IN = -2;

// Shared by the subcommands here except enter, which has its own prepare step.
const PrepareFunc DEVICES_PREPARE{"args_devices_prepare", args_devices_prepare};

// The client of an older server, or the failure that this subcommand only
// serves those.
QzbpClientApp_Compat_QS_1_0_x& older_server_client(Subcmd& s) {
    // A null pointer from compat() is the sign that this client does not serve an older server;
    // checking it here lets enter and exit use the reference without a test of their own.
    QzbpClientApp_Compat_QS_1_0_x* compat = s.client_get().compat();
    if (!compat) throw ValueError(ONLY_OLDER_SERVERS);
    return *compat;
}

}  // namespace

void _subcmd_enter(Subcmd& s) {
    device_subcmd_create(s,
                         {"enter",
                          [&s](DataObject& args) -> CmdResult {
                              QzbpClientApp_Compat_QS_1_0_x& client = older_server_client(s);
                              // the device stays in protocol mode after this process
                              client.set_exit_if_destroy(false);
                              const bool entered = client.enter_proto();
                              // The password is optional here: a value that is not a string skips
                              // the login, and so does a failed enter_proto.
                              const Value& password = args.attr("login");
                              if (entered && password.is_str())
                                  client.req_login(password.as_str(), args.get_int("keep_alive", DEFAULT_KEEP_ALIVE_S));
                              return entered;
                          }},
                         {"args_enter_prepare", args_enter_prepare}, 0,
                         "进入协议模式（已废弃，仅对 qzbps_server<1.1.0 支持）");
}

void _subcmd_exit(Subcmd& s) {
    device_subcmd_create(s, {"exit", [&s](DataObject&) -> CmdResult { return older_server_client(s).exit_proto(); }},
                         DEVICES_PREPARE, CMD_FLAGS_LOGIN, "出协议模式（已废弃，仅对 qzbps_server<1.1.0 支持）");
}

void _subcmd_is_login(Subcmd& s) {
    device_subcmd_create(s,
                         {"is_login",
                          [&s](DataObject&) -> CmdResult {
                              const bool logged_in = s.client_get().app().req_is_login();
                              print_notice(logged_in ? "已登录" : "未登录");
                              // An int rather than the bool, since the two run opposite ways:
                              // logged in gives 0, logged out gives -2.
                              return logged_in ? 0 : NOT_LOGGED_IN;
                          }},
                         DEVICES_PREPARE, 0, "是否已经登录");
}

void _subcmd_login(Subcmd& s) {
    auto& p = device_subcmd_create(s,
                                   {"login",
                                    [&s](DataObject& args) -> CmdResult {
                                        // No keep_alive option is declared in this function, so
                                        // the lookup carries DEFAULT_KEEP_ALIVE_S as its fallback.
                                        return s.client_get().app().req_login(
                                            args.get_str("login"), args.get_int("keep_alive", DEFAULT_KEEP_ALIVE_S));
                                    }},
                                   DEVICES_PREPARE, 0, "登录");
    p.add_text("--login", std::nullopt, "密码").required().env(ENV_LOGIN);
}

void _subcmd_logout(Subcmd& s) {
    device_subcmd_create(s, {"logout", [&s](DataObject&) -> CmdResult { return s.client_get().app().req_logout(); }},
                         DEVICES_PREPARE, 0, "注销登录");
}

void _subcmd_change_password(Subcmd& s) {
    auto& p = device_subcmd_create(s,
                                   {"change_password",
                                    [&s](DataObject& args) -> CmdResult {
                                        return s.client_get().app().req_change_password(args.get_str("new_password"));
                                    }},
                                   DEVICES_PREPARE, CMD_FLAGS_LOGIN, std::string());
    p.add_text("--new_password", std::nullopt, "新密码").required().env(ENV_NEW_PASSWORD);
}

}  // namespace qzbp
