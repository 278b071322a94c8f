#pragma once
// FrameLog: one JSON line per frame a simulated device received or sent, so
// that tests can assert exactly what a client put on the wire:
//   {"t":..,"mac":"02515a000001","dir":"rx","kind":"CMD","name":"SYSINFO","id":92,
//    "seq":42,"type":"GET","resp":false,"len":14,"payload":"..."}
// Events carry "kind":"EVENT" and the event name; plain-mode bytes (the
// handshake) carry "kind":"RAW". A fault applied to an outgoing frame adds
// "fault". Shared by every device of a process; writes are serialised.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "toolkit/bytes.hpp"

namespace qzbp::sim {

class FrameLog {
public:
    // Appends to the file at `path`; "-" writes to standard output.
    explicit FrameLog(const std::string& path);
    // Lines go to `sink` (tests).
    explicit FrameLog(std::function<void(std::string_view)> sink);
    ~FrameLog();
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;

    // Payload bytes from `secret_from` on (a password) are left out of the
    // line, which then carries "secret":"masked".
    void frame(std::string_view mac, std::string_view dir, ByteView bytes, std::string_view fault = {},
               std::size_t secret_from = NO_SECRET);
    void raw(std::string_view mac, std::string_view dir, ByteView bytes);

    static constexpr std::size_t NO_SECRET = static_cast<std::size_t>(-1);

    // The line that frame() writes, without the time stamp (tests).
    static std::string describe(std::string_view mac, std::string_view dir, ByteView bytes, std::string_view fault,
                                std::size_t secret_from = NO_SECRET);

private:
    void emit(const std::string& line);

    std::mutex mu_;
    int fd_ = -1;
    bool to_stdout_ = false;
    std::function<void(std::string_view)> sink_;
};

}  // namespace qzbp::sim
