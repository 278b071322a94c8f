/*
 * Registers the subcommands that write and read a device's debug configuration and its application
 * data. Data runs from a local input file, where the command has one, through a single request on
 * the shared client and into the file named by --output. The two application data commands are one
 * builder called with different request methods, so a change to their checks or options affects
 * both.
 */
#include "cli/subcmd_debug_appdata.hpp"

#include "cli/devices_file.hpp"
#include "cli/path_types.hpp"
#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/subcmd.hpp"
#include "cli/subcmd_files_io.hpp"

namespace qzbp {

namespace {

const PrepareFunc DEVICES_PREPARE{"args_devices_prepare", args_devices_prepare};

}  // namespace

void _subcmd_set_debug(Subcmd& s) {
    auto& p = device_subcmd_create(s,
                                   {"set_debug",
                                    [&s](DataObject& args) -> CmdResult {
                                        QzbpClientApp& app = s.client_get().app();
                                        const std::string conf = input_text_read(args.get_str("file"));
                                        return answer_json_write(app.req_set_debug(conf), app.last_failure(),
                                                                 args.get_str("output"));
                                    }},
                                   DEVICES_PREPARE, CMD_FLAGS_LOGIN, "写入调试功能的配置");
    p.add_text("--file", std::nullopt, "要写入的配置文件路径").required().type(FilePathType());
    p.add_text("--output", std::nullopt, "存放结果的文件路径").required().type(FilePathType());
}

void _subcmd_get_debug(Subcmd& s) {
    auto& p = device_subcmd_create(s,
                                   {"get_debug",
                                    [&s](DataObject& args) -> CmdResult {
                                        const std::optional<std::string> json = s.client_get().app().req_get_debug();
                                        // No answer and an empty answer are treated alike: the
                                        // command ends with -1 before the output is touched, so an
                                        // earlier result file keeps its contents.
                                        if (!json || json->empty()) return -1;
                                        output_text_write(args.get_str("output"), *json);
                                        return 0;
                                    }},
                                   DEVICES_PREPARE, CMD_FLAGS_LOGIN, "读取调试功能的配置");
    p.add_text("--output", std::nullopt, "存放结果的文件路径").required().type(FilePathType());
}

// The request is a pointer to a member function, applied to the app when the command runs. It and
// cmd_name are captured by value because the operation runs after this builder has returned, when
// the caller's temporary strings are gone; s is captured by reference and must live on.
void _init_subcmd_appdata(Subcmd& s, AppdataRequest request, const std::string& cmd_name, const std::string& help) {
    auto& p = device_subcmd_create(
        s,
        {cmd_name,
         [&s, request, cmd_name](DataObject& args) -> CmdResult {
             QzbpClientApp& app = s.client_get().app();
             const std::optional<DataObject> answer = (app.*request)(input_bytes_read(args.get_str("file")));
             // The status is tested before the data is looked at. A refused or absent answer ends
             // here without a message from this function, so the message below concerns only
             // answers with status 0.
             if (!answer || record_status(*answer) != 0) return -1;
             const Value& data = answer->attr("data");
             if (!data.is_bytes()) {
                 print_error(cmd_name + ": the answer carries fewer data bytes than it announces");
                 return -1;
             }
             // Data of length zero is still bytes, so it passes the check above, is handed to the
             // writer and counts as success.
             output_bytes_write(args.get_str("output"), data.as_bytes());
             return 0;
         }},
        DEVICES_PREPARE, CMD_FLAGS_LOGIN, help);
    p.add_text("--file", std::nullopt, "数据文件路径").required().type(FilePathType());
    p.add_text("--output", std::nullopt, "保存结果的文件路径").required();
}

void _subcmd_set_appdata(Subcmd& s) {
    _init_subcmd_appdata(s, &QzbpClientApp::req_set_appdata, "set_appdata", "设置设备的私有数据。");
}

void _subcmd_get_appdata(Subcmd& s) {
    _init_subcmd_appdata(s, &QzbpClientApp::req_get_appdata, "get_appdata", "获取设备的私有数据。");
}

}  // namespace qzbp
