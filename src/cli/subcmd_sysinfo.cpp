/*
 * Registers subcommands that read a device's system information or status as JSON, or send
 * information from a file to it. The two readers follow one path: request, give up on a missing or
 * empty answer, then hand path and text to output_json_show. set_sysinfo goes the other way and
 * refuses an empty file before calling req_set_sysinfo. The lambdas hold the Subcmd by reference
 * and get the client from it when run, so it must outlive them.
 */
#include "cli/subcmd_sysinfo.hpp"

#include <optional>

#include "cli/devices_file.hpp"
#include "cli/path_types.hpp"
#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/subcmd.hpp"
#include "cli/subcmd_files_io.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

void _subcmd_get_sysinfo(Subcmd& s) {
    auto& p =
        device_subcmd_create(s,
                             {"get_sysinfo",
                              [&s](DataObject& args) -> CmdResult {
                                  const std::optional<std::string> json = s.client_get().app().req_get_sysinfo();
                                  // Tested before the output call, so a failed request leaves the
                                  // path given in --file untouched.
                                  if (!json || json->empty()) return false;
                                  output_json_show(args.get_str("file"), *json);
                                  return true;
                              }},
                             {"args_devices_prepare", args_devices_prepare}, CMD_FLAGS_LOGIN, "获取设备的系统信息");
    p.add_text("--file", std::nullopt, "保存结果的文件路径").required();
}

void _subcmd_get_sysstat(Subcmd& s) {
    auto& p =
        device_subcmd_create(s,
                             {"get_sysstat",
                              [&s](DataObject& args) -> CmdResult {
                                  const std::optional<std::string> json = s.client_get().app().req_get_sysstat();
                                  if (!json || json->empty()) return false;
                                  // The path option of this subcommand is --output, where
                                  // get_sysinfo uses --file; the name read here must match the one
                                  // declared below.
                                  output_json_show(args.get_str("output"), *json);
                                  return true;
                              }},
                             {"args_devices_prepare", args_devices_prepare}, CMD_FLAGS_LOGIN, "获取设备的系统状态");
    p.add_text("--output", std::nullopt, "保存结果的文件路径").required();
}

void _subcmd_set_sysinfo(Subcmd& s) {
    auto& p =
        device_subcmd_create(s,
                             {"set_sysinfo",
                              [&s](DataObject& args) -> CmdResult {
                                  QzbpClientApp& app = s.client_get().app();
                                  const std::string info = input_text_read(args.get_str("file"));
                                  // Empty text gets its own message with the path, so it is not
                                  // mistaken for a refusal by the device.
                                  if (info.empty()) {
                                      print_error("set_sysinfo: " + args.get_str("file") + " is empty");
                                      return false;
                                  }
                                  return app.req_set_sysinfo(info);
                              }},
                             {"args_devices_prepare", args_devices_prepare}, CMD_FLAGS_LOGIN, "设置设备的系统信息");
    p.add_text("--file", std::nullopt, "系统信息文件路径").required().type(FilePathType());
}

}  // namespace qzbp
