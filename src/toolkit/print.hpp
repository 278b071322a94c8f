#pragma once
// The process-wide print manager: leveled lines from any thread are formatted
// on the calling thread, queued, and delivered in order by one background
// worker to the console and, once begin_log() ran, to a dated log file.
//
//   print_info("sent", n, "bytes");                       // [12:00:01.234] [INFO] [file.cpp:42:fn] sent 3 bytes
//   print_error(PrintOpts{.real_level = 6}, "failed");    // options go first
//   notice("a", "b");                                     // no level tag
//
// The level test comes before any formatting: a filtered call costs an atomic
// load. Values are turned into text by to_text() found by lookup, strings,
// numbers (doubles in shortest round-trip form), bools, or fmt formatters.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "toolkit/text.hpp"

namespace qzbp {

inline constexpr int LEVEL_DEBUG = 1;
inline constexpr int LEVEL_INFO = 2;
inline constexpr int LEVEL_WARN = 3;
inline constexpr int LEVEL_ERROR = 4;
inline constexpr int LEVEL_NOTICE = 5;
inline constexpr int LEVEL_CRITICAL = 6;

// An integer is taken unchanged; a one-character text is read as a digit;
// other text is upper-cased and looked up ("DEBUG" ... "CRITICAL"). Throws
// ValueError otherwise.
int loglevel_int(int level);
int loglevel_int(std::string_view level);

inline constexpr const char* OUT_CONSOLE = "Console";
inline constexpr const char* OUT_FILE = "FileLogger";

struct PrintOpts {
    bool use_prefix = true;
    std::string sep = " ";
    int real_level = 0;                      // route and filter at this level (0: the operation's own)
    std::vector<std::string> outtypes{};     // outputs that may receive it (empty: all)
    std::function<std::string()> on_pack{};  // deferred formatter; its text is appended by the worker
};

// Control operations.
void print_on();
void print_off();
bool can_print(int level);
void print_set_level(int level);  // throws ValueError for a level below 1
void print_set_level(std::string_view level);
int print_get_level();
// Every line queued before the call is delivered and the log file flushed.
// Ctrl-C ends the wait (Interrupted); so does an output that takes nothing for
// 2 s (a paused terminal, a pipe nobody reads): its lines stay queued.
void print_flush();
// Starts a dated log file "stem-YYYY-MM-DD_HHMMSSmmm.suffix" beside `path`
// after trimming its earlier files; nothing happens when `path` is empty or a
// log file is attached. Throws FileError when the directory cannot be made.
void begin_log(const std::string& path, int level = LEVEL_DEBUG, long long log_count = 0, long long log_size = 0,
               long long log_days = 0);
void begin_log(const std::string& path, std::string_view level, long long log_count = 0, long long log_size = 0,
               long long log_days = 0);
void print_done();  // flush, then close and detach the log file (idempotent)
// print_done() for the end of the process: bounded on a stalled standard
// output (gives the console up after `stall_ms` without progress, or at a new
// Ctrl-C), the log file still gets every line and is closed. Never throws.
void print_finish(double stall_ms = 2000);
std::string print_log_file();  // path of the attached log file, empty when none

// Test hook: console lines go to `sink` (without the newline) instead of
// standard output; an empty function restores standard output.
void print_set_console_sink(std::function<void(std::string_view)> sink);

namespace print_detail {

// Lowest routing level that reaches any enabled output; above 6 when none does.
extern std::atomic<int> g_threshold;

inline bool may_print(int level) noexcept { return level >= g_threshold.load(std::memory_order_relaxed); }

// Builds the prefix, joins it with the values' text and queues the line.
void submit(int level, const char* tag, const std::source_location& loc, const PrintOpts* opts, bool has_values,
            std::string&& body);

template <typename T>
concept HasToText = requires(const T& v) {
    { to_text(v) } -> std::convertible_to<std::string>;
};

template <typename T>
void append_text(std::string& out, const T& value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<D, char>) {
        out += value;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out += std::string_view(value);
    } else if constexpr (std::is_integral_v<D>) {
        out += fmt::format_int(value).c_str();
    } else if constexpr (std::is_floating_point_v<D>) {
        out += repr_double(static_cast<double>(value));
    } else if constexpr (std::is_enum_v<D>) {
        out += fmt::format_int(static_cast<std::underlying_type_t<D>>(value)).c_str();
    } else if constexpr (HasToText<D>) {
        out += to_text(value);
    } else {
        out += fmt::format("{}", value);
    }
}

template <typename... Ts>
std::string join_values(const std::string& sep, const Ts&... values) {
    std::string body;
    bool first = true;
    ((first ? void(first = false) : void(body += sep), append_text(body, values)), ...);
    return body;
}

// The first argument of every print operation. Converting to it captures the
// caller's location; the value itself is only formatted once the level test
// has passed. PrintOpts as the first argument carries the options instead.
struct First {
    template <typename T>
    First(const T& value, const std::source_location& where = std::source_location::current()) : loc(where) {
        if constexpr (std::is_same_v<T, PrintOpts>) {
            opts = &value;
        } else {
            ptr = &value;
            append = [](std::string& out, const void* p) { append_text(out, *static_cast<const T*>(p)); };
        }
    }
    const void* ptr = nullptr;
    void (*append)(std::string&, const void*) = nullptr;
    const PrintOpts* opts = nullptr;
    std::source_location loc;
};

template <typename... Ts>
void dispatch(int level, const char* tag, const First& first, const Ts&... rest) {
    const int routing = first.opts && first.opts->real_level > 0 ? first.opts->real_level : level;
    if (!may_print(routing)) return;
    std::string body;
    bool has_values = sizeof...(Ts) > 0;
    try {
        if (first.opts) {
            body = join_values(first.opts->sep, rest...);
        } else {
            first.append(body, first.ptr);
            has_values = true;
            ((body += ' ', append_text(body, rest)), ...);
        }
    } catch (...) {
        return;  // a value without a text form drops the line
    }
    submit(routing, tag, first.loc, first.opts, has_values, std::move(body));
}

inline void dispatch_empty(int level, const char* tag, const std::source_location& loc) {
    if (!may_print(level)) return;
    submit(level, tag, loc, nullptr, false, std::string());
}

}  // namespace print_detail

#define QZBP_PRINT_OPERATION(name, level, tag)                                            \
    template <typename... Ts>                                                             \
    void name(print_detail::First first, const Ts&... rest) {                             \
        print_detail::dispatch(level, tag, first, rest...);                               \
    }                                                                                     \
    inline void name(const std::source_location& loc = std::source_location::current()) { \
        print_detail::dispatch_empty(level, tag, loc);                                    \
    }

QZBP_PRINT_OPERATION(print_debug, LEVEL_DEBUG, "DEBUG")
QZBP_PRINT_OPERATION(print_info, LEVEL_INFO, "INFO")
QZBP_PRINT_OPERATION(print_warn, LEVEL_WARN, "WARNING")
QZBP_PRINT_OPERATION(print_error, LEVEL_ERROR, "ERROR")
QZBP_PRINT_OPERATION(print_notice, LEVEL_NOTICE, "NOTICE")
QZBP_PRINT_OPERATION(print_critical, LEVEL_CRITICAL, "CRITICAL")
QZBP_PRINT_OPERATION(notice, LEVEL_NOTICE, nullptr)
QZBP_PRINT_OPERATION(print, LEVEL_INFO, nullptr)

#undef QZBP_PRINT_OPERATION

// Level 6 without a level tag; with `to_console` false only log files receive it.
void custom_print_ex(bool to_console, const std::string& text,
                     const std::source_location& loc = std::source_location::current());

}  // namespace qzbp
