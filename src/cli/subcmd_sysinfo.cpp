#include "cli/subcmd_sysinfo.hpp"

#include <filesystem>
#include <fstream>
#include <optional>

#include "cli/devices_file.hpp"
#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/subcmd.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

namespace fs = std::filesystem;

void output_text_write(const std::string& path, std::string_view text) {
    const fs::path p(path);
    std::error_code ec;
    if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw FileError("cannot write " + path);
}

void _subcmd_get_sysinfo(Subcmd& s) {
    auto& p = device_subcmd_create(
        s,
        {"get_sysinfo",
         [&s](DataObject& args) -> CmdResult {
             const std::optional<std::string> json = s.client_get().app().req_get_sysinfo();
             if (!json || json->empty()) return false;
             output_text_write(args.get_str("file"), *json);
             print_notice(json_str_dumps(*json, 4, true));
             return true;
         }},
        {"args_devices_prepare", args_devices_prepare}, CMD_FLAGS_LOGIN, "获取设备的系统信息");
    p.add_text("--file", std::nullopt, "保存结果的文件路径").required();
}

}  // namespace qzbp
