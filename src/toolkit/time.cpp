#include "toolkit/time.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>

#include "toolkit/errors.hpp"

namespace qzbp {

namespace {
long long now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

double time_now_us() { return static_cast<double>(now_us()); }
double time_now_ms() { return static_cast<double>(now_us()) / 1000.0; }
double time_now_s() { return static_cast<double>(now_us()) / 1e6; }

void sleep_ms(double ms) {
    check_interrupt();
    if (!(ms > 0)) return;
    using namespace std::chrono;
    const auto end = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double, std::milli>(ms));
    for (;;) {
        const steady_clock::duration left = end - steady_clock::now();
        if (left <= steady_clock::duration::zero()) break;
        const steady_clock::duration slice = milliseconds(100);
        std::this_thread::sleep_for(std::min(left, slice));
        check_interrupt();
    }
}

double expire_time(double ms) { return time_now_ms() + ms; }

double expire_delta(double end_ms) {
    const double left = end_ms - time_now_ms();
    return left > 0 ? left : 0.0;
}

bool has_expired(double end_ms) { return end_ms < time_now_ms(); }

double timestamp_delta(double seconds) { return time_now_s() + seconds; }

std::string format_local_time(long long epoch_us, const std::string& format) {
    // Floor division: times before the epoch still give 0..999999 microseconds.
    long long whole = epoch_us / 1000000;
    long long micros = epoch_us % 1000000;
    if (micros < 0) {
        micros += 1000000;
        --whole;
    }
    const std::time_t secs = static_cast<std::time_t>(whole);
    std::tm tm{};
    localtime_r(&secs, &tm);
    // Expand %f ourselves, leave the rest to strftime.
    std::string fmt;
    fmt.reserve(format.size() + 8);
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == 'f') {
                char us[8];
                std::snprintf(us, sizeof us, "%06lld", micros);
                fmt += us;
                ++i;
                continue;
            }
            fmt += format[i];
            fmt += format[++i];
            continue;
        }
        fmt += format[i];
    }
    if (fmt.empty()) return {};
    std::string out(fmt.size() * 4 + 64, '\0');
    const std::size_t n = std::strftime(out.data(), out.size(), fmt.c_str(), &tm);
    out.resize(n);
    return out;
}

std::string date_now_str(const std::string& format) { return format_local_time(now_us(), format); }

std::string strftime_now(const std::string& format, bool with_ms) {
    const long long us = now_us();
    std::string out = format_local_time(us, format);
    if (with_ms) {
        char ms[8];
        std::snprintf(ms, sizeof ms, ".%03lld", (us % 1000000) / 1000);
        out += ms;
    }
    return out;
}

std::string strfdate(const std::string& format) { return format_local_time(now_us(), format); }

std::string strftimestamp(double seconds, const std::string& format) {
    return format_local_time(static_cast<long long>(std::floor(seconds * 1e6)), format);
}

}  // namespace qzbp
