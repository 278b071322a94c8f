/*
 * Times a scope and reports its transfer rate. The constructor records the start, report()
 * combines elapsed time with a size and label, and rate_text() formats the line that the
 * destructor prints unless the scope failed or was discarded.
 */
#include "toolkit/rate.hpp"

#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "toolkit/print.hpp"
#include "toolkit/text.hpp"
#include "toolkit/time.hpp"

namespace qzbp {

std::string rate_text(std::string_view label, std::uint64_t size, double elapsed_ms) {
    const double seconds = elapsed_ms / 1000.0;
    double rate;
    // Negative time, from a clock set back, also lands here. Infinity passes the first threshold
    // below and survives the division.
    if (seconds > 0) rate = static_cast<double>(size) / seconds;
    else rate = size ? std::numeric_limits<double>::infinity() : 0.0;
    const char* unit = "B/S";
    // Both limits are strict: exactly 1048576 bytes per second is shown as 1024 KB/S.
    if (rate > 1048576) {
        rate /= 1048576;
        unit = "MB/S";
    } else if (rate > 1024) {
        rate /= 1024;
        unit = "KB/S";
    }
    return fmt::format("{}: rate {} {} in {} Bytes, {} S", label, repr_double(rate), unit, size, repr_double(seconds));
}

// start_ms_ calls clock_, so clock_ must stay declared before it.
RateGet::RateGet(std::uint64_t size, std::optional<std::string> filename, std::optional<std::string> log_name,
                 Clock clock)
    : size_(size),
      filename_(std::move(filename)),
      log_name_(std::move(log_name)),
      clock_(clock ? std::move(clock) : Clock(time_now_ms)),
      start_ms_(clock_()),
      uncaught_(std::uncaught_exceptions()) {
    custom_print_ex(false, "rate measuring");
}

std::string RateGet::report() const {
    // Read before the file lookup, so that the lookup is not timed.
    const double elapsed = clock_() - start_ms_;
    std::uint64_t size = size_;
    std::string label = log_name_.value_or("");
    if (filename_) {
        // With an error code, a missing file does not throw and size_ stands.
        std::error_code ec;
        const auto file_size = std::filesystem::file_size(*filename_, ec);
        if (!ec) size = file_size;
        if (!log_name_) label = std::filesystem::path(*filename_).filename().string();
    }
    return rate_text(label, size, elapsed);
}

RateGet::~RateGet() {
    // Comparing counts, not testing for any exception, lets a scope opened during unwinding still
    // report.
    if (std::uncaught_exceptions() > uncaught_) return;  // the body failed: nothing more is printed
    if (discarded_) return;
    try {
        custom_print_ex(true, report());
    } catch (...) {
        // A destructor must not throw; a report that cannot be made is dropped.
    }
}

}  // namespace qzbp
