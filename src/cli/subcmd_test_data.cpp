/*
 * Registers a subcommand that sends a file's bytes to the device as test data and one that saves
 * the device's result text. Both pass wait_event_ms to the request, with 0 as the fallback.
 * set_test adds a zero byte and checks the size before sending; get_test writes its file only for
 * an answer with content. The lambdas refer to the Subcmd, so it must outlive them.
 */
#include "cli/subcmd_test_data.hpp"

#include "cli/devices_file.hpp"
#include "cli/path_types.hpp"
#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/qzbpcmd_errors.hpp"
#include "cli/subcmd.hpp"
#include "cli/subcmd_files_io.hpp"
#include "cli/subcmd_firmware.hpp"

namespace qzbp {

namespace {

const PrepareFunc DEVICES_PREPARE{"args_devices_prepare", args_devices_prepare};

}  // namespace

void _subcmd_set_test(Subcmd& s) {
    auto& p = device_subcmd_create(s,
                                   {"set_test",
                                    [&s](DataObject& args) -> CmdResult {
                                        QzbpClientApp& app = s.client_get().app();
                                        Bytes data = input_bytes_read(args.get_str("file"));
                                        // Appended before the size check, so the zero byte counts
                                        // towards the limit and an empty file still gives one byte
                                        // of data.
                                        data.push_back(0);
                                        const long bound = key_seg_len(args.get_int("mfu"));
                                        // The bound itself is excluded. If key_seg_len gave 1024,
                                        // a file of 1022 bytes would pass as 1023 and one of 1023
                                        // bytes would be refused as 1024.
                                        if (data.size() >= static_cast<std::size_t>(bound))
                                            throw QzbpCmdArgError("args.file: " + std::to_string(data.size()) +
                                                                  " bytes with its zero byte, " + "must be below " +
                                                                  std::to_string(bound));
                                        return app.req_set_test(data, args.get_int("wait_event_ms", 0));
                                    }},
                                   DEVICES_PREPARE, CMD_FLAGS_LOGIN, "设置测试数据");
    p.add_text("--file", std::nullopt, "测试数据文件路径").required().type(FilePathType());
    p.add_int("--wait_event_ms", 0, "等待测试结果上报的超时时间");
}

void _subcmd_get_test(Subcmd& s) {
    auto& p = device_subcmd_create(s,
                                   {"get_test",
                                    [&s](DataObject& args) -> CmdResult {
                                        const std::optional<std::string> text =
                                            s.client_get().app().req_get_test(args.get_int("wait_event_ms", 0));
                                        // Neither a missing nor an empty answer touches the file.
                                        if (!text || text->empty()) return false;
                                        output_text_write(args.get_str("file"), *text);
                                        return true;
                                    }},
                                   DEVICES_PREPARE, CMD_FLAGS_LOGIN, "获取测试数据");
    p.add_text("--file", std::nullopt, "保存结果的文件路径").required();
    p.add_int("--wait_event_ms", 0, "等待测试结果上报的超时时间");
}

}  // namespace qzbp
