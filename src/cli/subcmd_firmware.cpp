/*
 * Registers the subcommands that send firmware, keys and a clearing configuration to a device, and
 * works out the sizes and ids they need. Registration only stores a callback and its options; the
 * client is fetched when the callback runs. The two key subcommands share one body, and the
 * firmware subcommand can send a key as its first step. From there its order is fixed: pick the
 * id, send the key if given, send the image, then wait for the upgrade if asked, stopping at the
 * first step that fails.
 */
#include "cli/subcmd_firmware.hpp"

#include <filesystem>

#include "cli/devices_file.hpp"
#include "cli/path_types.hpp"
#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/qzbpcmd_errors.hpp"
#include "cli/subcmd.hpp"
#include "cli/subcmd_files_io.hpp"
#include "protocol/frame_codec.hpp"
#include "toolkit/rate.hpp"
#include "toolkit/text.hpp"

namespace qzbp {

namespace {

const PrepareFunc DEVICES_PREPARE{"args_devices_prepare", args_devices_prepare};
// Bytes of a key or file request around its data segment.
constexpr long KEY_SEG_OVERHEAD = 40;
// The firmware segment's own header, within the frame wrapping.
constexpr long FIRMWARE_SEG_HEADER = 12;

// `len` is what the overhead leaves of `mfu`. Nothing left is an argument error that shows the
// `mfu` the user can change, not the computed length: for a key, 40 leaves 0 and is refused, 41
// leaves 1 and passes.
long checked_seg_len(long len, long mfu) {
    if (len <= 0) throw QzbpCmdArgError("args.mfu: " + std::to_string(mfu));
    return len;
}

// FIRMWARE_KEY or CHIP_KEY with the key file.
void key_subcmd(Subcmd& s, const char* name, bool (QzbpClientApp::*request)(const std::string&, long),
                const char* help) {
    auto& p =
        device_subcmd_create(s,
                             {name,
                              [&s, request](DataObject& args) -> CmdResult {
                                  QzbpClientApp& app = s.client_get().app();
                                  // `request` is a member pointer captured by value, so it
                                  // outlives this registration call; `s` is captured by reference
                                  // and must still exist when the command runs.
                                  return (app.*request)(args.get_str("key_file"), key_seg_len(args.get_int("mfu")));
                              }},
                             DEVICES_PREPARE, CMD_FLAGS_LOGIN, help);
    p.add_text("--key_file", std::nullopt, "密钥文件路径").required().type(FilePathType());
}

}  // namespace

long key_seg_len(long mfu) { return checked_seg_len(mfu - KEY_SEG_OVERHEAD, mfu); }

// Both the frame wrapping and the segment header come off, so a segment with its headers still
// fits in one frame of `mfu` bytes.
long firmware_seg_len(long mfu) {
    return checked_seg_len(mfu - static_cast<long>(QZ_WRAP_LEN) - FIRMWARE_SEG_HEADER, mfu);
}

// Only the file name counts, not its directories. "Pack.ZIP.AES" becomes "pack.zip.aes": the last
// part is "aes", the rest "pack.zip" ends in "zip", so the zipped and encrypted id results.
// "zip.aes" has no dot before "zip" and counts as plain AES.
std::optional<int> firmware_id_by_name(std::string_view file_name) {
    const std::string name = to_lower(std::filesystem::path(file_name).filename().string());
    const auto last_dot = name.rfind('.');
    if (last_dot == std::string::npos) return std::nullopt;
    // The views here and below point into `name`, which therefore has to stay a named local.
    const std::string_view last = std::string_view(name).substr(last_dot + 1);
    if (last == "bin") return FIRMWARE_ID_BIN;
    if (last == "zip") return FIRMWARE_ID_ZIP;
    if (last != "aes") return std::nullopt;
    const std::string_view before = std::string_view(name).substr(0, last_dot);
    const auto prev_dot = before.rfind('.');
    const bool zip_before = prev_dot != std::string_view::npos && before.substr(prev_dot + 1) == "zip";
    return zip_before ? FIRMWARE_ID_ZIP_AES : FIRMWARE_ID_AES;
}

void _subcmd_firmware_clear(Subcmd& s) {
    auto& p = device_subcmd_create(s,
                                   {"firmware_clear",
                                    [&s](DataObject& args) -> CmdResult {
                                        QzbpClientApp& app = s.client_get().app();
                                        // Read before the request, so a file that is unreadable or
                                        // not UTF-8 fails with nothing cleared.
                                        const std::string conf = input_text_read(args.get_str("file"));
                                        return answer_json_write(app.req_firmware_clear(conf), app.last_failure(),
                                                                 args.get_str("output"));
                                    }},
                                   DEVICES_PREPARE, CMD_FLAGS_LOGIN, "清除固件资源");
    p.add_text("--file", std::nullopt, "要写入的配置文件路径").required().type(FilePathType());
    p.add_text("--output", std::nullopt, "存放结果的文件路径").required().type(FilePathType());
}

void _subcmd_firmware(Subcmd& s) {
    auto& p =
        device_subcmd_create(s,
                             {"firmware",
                              [&s](DataObject& args) -> CmdResult {
                                  QzbpClientApp& app = s.client_get().app();
                                  const std::string file = args.get_str("file");
                                  const long mfu = args.get_int("mfu");
                                  int id = static_cast<int>(args.get_int("id"));
                                  // -1 asks for the id by file name; it is never sent, as a name
                                  // without a known ending is refused. Any other id is taken as
                                  // given, whatever the name says.
                                  if (id == -1) {
                                      id = firmware_id_by_name(file).value_or(-1);
                                      if (id == -1)
                                          throw QzbpCmdArgError("args.id: -1, no firmware id for the name of " + file);
                                      print_info("firmware id", id, "from the file name");
                                  }
                                  const Value& key_file = args.attr("key_file");
                                  // The key goes out ahead of the image, and a refused key ends
                                  // the command before any firmware is sent. Without the option
                                  // the value is not a string and this step is skipped.
                                  if (key_file.is_str() && !app.req_firmware_key(key_file.as_str(), key_seg_len(mfu)))
                                      return -1;
                                  bool sent = false;
                                  {
                                      // The block ends the life of `rate` before the wait below,
                                      // so the time a device takes to upgrade is not counted as
                                      // transfer time.
                                      RateGet rate(0, file);
                                      sent = app.req_firmware(id, file, firmware_seg_len(mfu));
                                      if (!sent) rate.discard();  // no rate for an upload the device did not take
                                  }
                                  if (!sent) return -1;
                                  // With 0, the default, the command ends once the upload is
                                  // accepted and says nothing about the upgrade itself.
                                  const std::int64_t wait_ms = args.get_int("wait_event_ms", 0);
                                  if (wait_ms != 0 && !app.wait_firmware_upgrade(wait_ms)) return -1;
                                  return {};
                              }},
                             DEVICES_PREPARE, CMD_FLAGS_LOGIN, "下载固件");
    p.add_int("--id", std::nullopt,
              "固件id号：-1=根据后缀自动选择固件id（支持后缀为 .bin、.zip、.zip.aes 的文件）， "
              "有几个特殊id：0=AES-ECB加密固件，1=原始bin固件，2=ZIP压缩固件，3=ZIP压缩+AES加密的固件，99=空跑测速")
        .required();
    p.add_text("--file", std::nullopt, "固件路径").required().type(FilePathType());
    p.add_text("--key_file", std::nullopt, "密钥文件路径，有该选项时会先下载密钥，固件有做 AES 加密时必须有该选项")
        .type(FilePathType());
    p.add_int("--wait_event_ms", 0, "等待固件更新结果上报的超时时间");
}

void _subcmd_firmware_key(Subcmd& s) {
    key_subcmd(s, "firmware_key", &QzbpClientApp::req_firmware_key, "下载固件密钥");
}

void _subcmd_chip_key(Subcmd& s) { key_subcmd(s, "chip_key", &QzbpClientApp::req_chip_key, "设置芯片密钥"); }

}  // namespace qzbp
