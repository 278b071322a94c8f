// Minimal synchronous printer; the full print manager replaces it.
#include "toolkit/print.hpp"

#include <cstdio>
#include <mutex>

#include "toolkit/errors.hpp"
#include "toolkit/time.hpp"

namespace qzbp {

namespace print_detail {
std::atomic<int> g_threshold{LEVEL_INFO};

void submit(int level, const char* tag, const std::source_location& loc, const PrintOpts* opts,
            bool has_values, std::string&& body) {
    (void)level;
    static std::mutex mu;
    std::string text;
    if (!opts || opts->use_prefix) {
        text = "[" + date_now_str("%H:%M:%S.%f");
        text.resize(text.size() - 3);
        text += "]";
        if (tag) text += std::string(" [") + tag + "]";
        text += fmt::format(" [{}:{}:{}]", loc.file_name(), loc.line(), loc.function_name());
        if (has_values) text += opts ? opts->sep : std::string(" ");
    }
    text += body;
    if (opts && opts->on_pack) text += opts->on_pack();
    std::lock_guard lock(mu);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
}
}  // namespace print_detail

int loglevel_int(int level) { return level; }
int loglevel_int(std::string_view level) {
    static const char* names[] = {"DEBUG", "INFO", "WARN", "ERROR", "NOTICE", "CRITICAL"};
    if (level.size() == 1 && level[0] >= '0' && level[0] <= '9') return level[0] - '0';
    const auto up = to_upper(level);
    for (int i = 0; i < 6; ++i)
        if (up == names[i]) return i + 1;
    throw ValueError(std::string(level));
}
void print_on() {}
void print_off() {}
bool can_print(int level) { return print_detail::may_print(level); }
void print_set_level(int level) { print_detail::g_threshold = level; }
void print_set_level(std::string_view level) { print_set_level(loglevel_int(level)); }
int print_get_level() { return print_detail::g_threshold; }
void print_flush() { std::fflush(stdout); }
void begin_log(const std::string&, int, long long, long long, long long) {}
void print_done() { print_flush(); }
void custom_print_ex(bool, const std::string& text, const std::source_location& loc) {
    print_detail::dispatch(LEVEL_CRITICAL, nullptr, print_detail::First(text, loc));
}

}  // namespace qzbp
