/*
 * Registers the subcommands that read a device's MAC address and serial number, set the serial
 * number and list the function codes it supports. Each callback fetches the client, makes one
 * request and prints or returns the outcome; no files are involved. They treat a missing answer
 * differently: the MAC and list commands throw the client's last failure, while reading the serial
 * number treats it like an empty one.
 */
#include "cli/subcmd_identity.hpp"

#include "cli/devices_file.hpp"
#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/qzbpcmd_errors.hpp"
#include "cli/subcmd.hpp"
#include "toolkit/bytes.hpp"
#include "toolkit/print.hpp"
#include "toolkit/text.hpp"

namespace qzbp {

namespace {

// Longest serial number a device keeps, in characters.
constexpr std::size_t SN_MAX_CHARS = 63;

// Counts the bytes that start a character: UTF-8 continuation bytes have the form 10xxxxxx and are
// skipped. "é1" is C3 A9 31; A9 masks to 0x80 and is left out, giving 2. The text is not checked
// for validity.
std::size_t utf8_chars(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

void _subcmd_mac(Subcmd& s) {
    device_subcmd_create(s,
                         {"mac",
                          [&s](DataObject&) -> CmdResult {
                              QzbpClientApp& app = s.client_get().app();
                              const std::optional<Bytes> mac = app.req_macaddr();
                              if (!mac) throw ClientError(app.last_failure());
                              print_notice("MAC=" + hex_str(*mac));
                              // An answer that arrived but is empty still prints "MAC=" and then
                              // gives false.
                              return !mac->empty();
                          }},
                         {"args_devices_prepare", args_devices_prepare}, CMD_FLAGS_LOGIN, "获取设备 mac 地址");
}

void _subcmd_get_sn(Subcmd& s) {
    device_subcmd_create(s,
                         {"get_sn",
                          [&s](DataObject&) -> CmdResult {
                              const std::optional<std::string> sn = s.client_get().app().req_get_sn();
                              const std::string text = sn.value_or("");
                              // The text comes from the device, so control characters are escaped
                              // before they reach the terminal.
                              print_notice("SN: " + escape_control(text));
                              return !text.empty();
                          }},
                         {"args_devices_prepare", args_devices_prepare}, CMD_FLAGS_LOGIN, "获取序列号");
}

void _subcmd_set_sn(Subcmd& s) {
    auto& p = device_subcmd_create(s,
                                   {"set_sn",
                                    [&s](DataObject& args) -> CmdResult {
                                        QzbpClientApp& app = s.client_get().app();
                                        const std::string sn = args.get_str("sn");
                                        const std::size_t chars = utf8_chars(sn);
                                        // Checked before the request, so an empty or overlong
                                        // number never reaches the device. The limit counts
                                        // characters, not bytes: 63 characters of three bytes each
                                        // pass with 189 bytes.
                                        if (chars == 0 || chars > SN_MAX_CHARS) throw QzbpCmdArgError("args.sn: " + sn);
                                        return app.req_set_sn(sn);
                                    }},
                                   {"args_devices_prepare", args_devices_prepare}, CMD_FLAGS_LOGIN, "设置序列号");
    p.add_text("--sn", std::nullopt, "（最大63个字符）").required();
}

void _subcmd_list_cmd(Subcmd& s) {
    device_subcmd_create(s,
                         {"list_cmd",
                          [&s](DataObject&) -> CmdResult {
                              QzbpClientApp& app = s.client_get().app();
                              const auto cmds = app.req_list_cmd();
                              if (!cmds) throw ClientError(app.last_failure());
                              // The leading newline puts the first entry on a line of its own,
                              // level with the rest. An empty list prints just that newline and
                              // still returns 0.
                              std::string text = "\n";
                              for (const CmdEntry& c : *cmds)
                                  text += "        " + std::string(c.name) + ": " + std::to_string(c.id) + "\n";
                              print_notice(text);
                              return 0;
                          }},
                         {"args_devices_prepare", args_devices_prepare}, CMD_FLAGS_LOGIN, "查询服务器支持的功能码");
}

}  // namespace qzbp
