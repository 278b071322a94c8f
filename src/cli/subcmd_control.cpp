/*
 * Registers the call, recover and restart subcommands, which send one request each to a device.
 * Registration only stores an operation and its options; the operation fetches the client from the
 * shared Subcmd when the command runs, so that Subcmd has to outlive what is registered here. The
 * three share one prepare step and the login flags, and the value returned by the request becomes
 * the command's result.
 */
#include "cli/subcmd_control.hpp"

#include "cli/devices_file.hpp"
#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/qzbpcmd_errors.hpp"
#include "cli/subcmd.hpp"
#include "cli/subcmd_files_io.hpp"

namespace qzbp {

namespace {

const PrepareFunc DEVICES_PREPARE{"args_devices_prepare", args_devices_prepare};

}  // namespace

void _subcmd_call(Subcmd& s) {
    auto& p = device_subcmd_create(s,
                                   {"call",
                                    [&s](DataObject& args) -> CmdResult {
                                        QzbpClientApp& app = s.client_get().app();
                                        // --opr is registered without a default, so leaving it out
                                        // shows up here as a value that is not an integer.
                                        const Value& opr = args.attr("opr");
                                        // without an operation there is nothing to send
                                        if (!opr.is_int()) throw QzbpCmdArgError("args.opr: None");
                                        const Value& time_ms = args.attr("time_ms");
                                        // A missing --time_ms is sent as 0. Negative values pass
                                        // through unchanged, since the option's help gives them
                                        // the meaning of a call without end.
                                        return app.req_call(
                                            static_cast<int>(opr.as_int()),
                                            time_ms.is_int() ? static_cast<std::int32_t>(time_ms.as_int()) : 0);
                                    }},
                                   DEVICES_PREPARE, CMD_FLAGS_LOGIN, "呼叫设备");
    p.add_int("--opr", std::nullopt, "操作码：opr=1:开始呼叫，opr=0:停止呼叫");
    p.add_int("--time_ms", std::nullopt, "呼叫持续时间（ms），仅opr=1时有效，值 <0 时为永久呼叫");
}

void _subcmd_recover(Subcmd& s) {
    device_subcmd_create(s, {"recover", [&s](DataObject&) -> CmdResult { return s.client_get().app().req_recover(); }},
                         DEVICES_PREPARE, CMD_FLAGS_LOGIN, "恢复出厂");
}

void _subcmd_restart(Subcmd& s) {
    auto& p = device_subcmd_create(
        s,
        {"restart",
         [&s](DataObject& args) -> CmdResult {
             QzbpClientApp& app = s.client_get().app();
             const Value& file = args.attr("file");
             // Without --file the request gets an empty string.
             return app.req_restart(file.is_str() ? input_text_read(file.as_str()) : std::string());
         }},
        DEVICES_PREPARE, CMD_FLAGS_LOGIN, "重启设备");
    p.add_text("--file", std::nullopt, "重启的参数 JSON 文件路径");
}

}  // namespace qzbp
