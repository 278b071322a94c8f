/*
 * Registers the two application-log subcommands, whose handlers get the client through client_get
 * when they run, not when they are registered. set_app_log checks its flags and sends them with an
 * optional filter. log_parse receives events in a loop, appends their raw frames to a file and
 * prints each decoded tag through app_log_tag_text.
 */
#include "cli/subcmd_app_log.hpp"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "cli/devices_file.hpp"
#include "cli/prog_bar.hpp"
#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/subcmd.hpp"
#include "protocol/struct_base.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/text.hpp"

namespace qzbp {

namespace fs = std::filesystem;

namespace {

// How long log_parse waits for each event.
constexpr long long LOG_PARSE_WAIT_MS = 3000;

}  // namespace

// The value is a variant: numbers print in decimal, bytes through bytes_repr and text in quotes.
// "None" remains when it holds none of these.
std::string app_log_tag_text(const AppLogTag& tag) {
    std::string value = "None";
    if (const auto* n = std::get_if<std::uint64_t>(&tag.value)) value = std::to_string(*n);
    else if (const auto* b = std::get_if<Bytes>(&tag.value)) value = bytes_repr(*b);
    else if (const auto* t = std::get_if<std::string>(&tag.value)) value = "'" + escape_control(*t) + "'";
    return fmt::format("tag(type={}, length={}, value_type={}, tag_type={}, value={})", tag.type, tag.length,
                       tag.value_type, tag.tag_type, value);
}

void _subcmd_set_app_log(Subcmd& s) {
    auto& p =
        device_subcmd_create(s,
                             {"set_app_log",
                              [&s](DataObject& args) -> CmdResult {
                                  // Already an integer here, since the runner's _args_prepare has
                                  // parsed the hexadecimal text: "1F" arrives as 31.
                                  const std::int64_t flags = args.get_int("tag_flags");
                                  // The parser accepts up to 64 bits, so the range is checked
                                  // before the cast would cut the value: 100000000 (hexadecimal)
                                  // is refused instead of being sent as 0. Negative values come
                                  // from 16-digit input with the top bit set.
                                  if (flags < 0 || flags > 0xFFFFFFFFLL)
                                      throw ValueError(fmt::format("--tag_flags {:x} does not fit 32 bits", flags));
                                  const Value& filter = args.attr("filter");
                                  return s.client_get().app().req_set_app_log(
                                      static_cast<std::uint32_t>(flags),
                                      filter.is_null() ? std::nullopt : std::optional<std::string>(filter.as_str()));
                              }},
                             {"args_devices_prepare", args_devices_prepare}, CMD_FLAGS_LOGIN, "设置日志应用功能");
    p.add_text("--tag_flags", std::nullopt, "通用标签使能标志（16进制表示）").required();
    p.add_text("--filter", std::nullopt, "过滤私有标签字符串，以,号分隔");
}

void _subcmd_log_parse(Subcmd& s) {
    // The flags are 0, so client_get makes no automatic login for this subcommand, even with
    // --login.
    auto& p = device_subcmd_create(
        s,
        {"log_parse",
         [&s](DataObject& args) -> CmdResult {
             // The client comes first, so if it cannot be created, no directory or file is left
             // behind.
             auto& app = s.client_get().app();
             const std::string path = args.get_str("file");
             const std::int64_t count = args.get_int("count");
             // A bare file name has an empty parent path, and then there is no directory to
             // create.
             if (const fs::path parent = fs::path(path).parent_path(); !parent.empty()) fs::create_directories(parent);
             // Opened for appending: a second capture to the same path adds to the first.
             std::ofstream file(path, std::ios::binary | std::ios::app);
             if (!file) throw FileError("cannot open " + path);
             TimeProgBar bar(static_cast<double>(args.get_int("time_ms")));
             // Ends after `count` passes or when the time is used up, whichever comes first. A
             // wait that brings no event still counts as a pass.
             for (std::int64_t i = 0; i < count; ++i) {
                 const auto event = app.event_app_log_recv(LOG_PARSE_WAIT_MS);
                 print_info(fmt::format("count={}", i));
                 if (event && event->frame) {
                     file.write(reinterpret_cast<const char*>(event->frame->data()),
                                static_cast<std::streamsize>(event->frame->size()));
                     if (!file) throw FileError("cannot write " + path);
                     if (event->tags)
                         for (const auto& tag : event->tags->tags)
                             print_info(fmt::format("{} (tag._value_type {}) (tag._tag_type {})", app_log_tag_text(tag),
                                                    tag.value_type, tag.tag_type));
                 }
                 // Tested only after a wait, so at least one is made when count is positive. With
                 // the default total of 2000 ms, a single wait of up to 3000 ms can already use up
                 // the time.
                 if (bar.time_ms() <= 0) break;
             }
             file.flush();
             bar.complete();
             return true;
         }},
        {"args_devices_prepare", args_devices_prepare}, 0, "日志解析");
    p.add_int("--time_ms", 2000, "抓包总时间");
    p.add_text("--file", std::nullopt, "日志数据保存路径").required();
    p.add_int("--count", 65535, "解析次数");
}

}  // namespace qzbp
