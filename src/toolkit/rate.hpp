#pragma once
// Transfer-rate measurement around one transfer:
//
//   {
//       RateGet rate(0, "out.bin");   // "rate measuring" to the log files
//       write_file("out.bin");
//   }                                  // "out.bin: rate 1.5 MB/S in 1572864 Bytes, 1.0 S"
//
// A failure leaving the scope passes on and prints nothing more.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qzbp {

// The report line for `size` bytes in `elapsed_ms` milliseconds. The rate is
// size / seconds, shown in MB/S above 1048576, in KB/S above 1024, else B/S;
// rate and seconds in shortest round-trip float form. With no measurable
// time (elapsed 0) the rate is reported as Infinity MB/S, or 0.0 B/S for an
// empty transfer.
std::string rate_text(std::string_view label, std::uint64_t size, double elapsed_ms);

class RateGet {
public:
    using Clock = std::function<double()>;  // wall-clock milliseconds

    explicit RateGet(std::uint64_t size = 0, std::optional<std::string> filename = std::nullopt,
                     std::optional<std::string> log_name = std::nullopt, Clock clock = {});
    ~RateGet();
    RateGet(const RateGet&) = delete;
    RateGet& operator=(const RateGet&) = delete;

    // Sets the size reported when no existing file gives it.
    void set_size(std::uint64_t size) { size_ = size; }

    // The report as it would be printed now (the scope's end prints it).
    std::string report() const;

    // The scope's end prints nothing: the device did not take the transfer,
    // so there is no rate to report.
    void discard() { discarded_ = true; }

private:
    std::uint64_t size_;
    std::optional<std::string> filename_;
    std::optional<std::string> log_name_;
    Clock clock_;
    double start_ms_;
    int uncaught_;
    bool discarded_ = false;
};

// Function form: runs body() inside a RateGet scope and returns its result.
template <typename F>
auto rate_get(F&& body, std::uint64_t size = 0, std::optional<std::string> filename = std::nullopt,
              std::optional<std::string> log_name = std::nullopt) {
    RateGet scope(size, std::move(filename), std::move(log_name));
    return std::forward<F>(body)();
}

// As rate_get, for a transfer whose body gives true when the device took it
// all: a false result prints no rate line, since the bytes did not go over.
template <typename F>
bool rate_get_taken(F&& body, std::uint64_t size = 0, std::optional<std::string> filename = std::nullopt,
                    std::optional<std::string> log_name = std::nullopt) {
    RateGet scope(size, std::move(filename), std::move(log_name));
    const bool taken = std::forward<F>(body)();  // a plain bool: an optional must not count as taken
    if (!taken) scope.discard();
    return taken;
}

}  // namespace qzbp
