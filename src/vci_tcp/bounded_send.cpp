/*
 * Works in rounds: each offers every unfinished target its remaining bytes without blocking, then
 * sleeps until a socket has room, with progress kept in the caller's SendTarget records.
 */
#include "bounded_send.hpp"

#include <vector>

namespace varlo {

void SendWithin(std::span<SendTarget> targets, const std::uint8_t* bytes, int length, unsigned bound_ms) {
    const std::uint32_t start = os::tick_ms();
    std::vector<os::Handle> waiting;
    std::vector<os::Handle> ready;
    for (;;) {
        waiting.clear();
        for (SendTarget& t : targets) {
            if (t.failed || t.sent >= length) continue;
            const int n = os::send_nowait(t.handle, bytes + t.sent, length - t.sent);
            if (n < 0) {
                t.failed = true;
                continue;
            }
            t.sent += n;
            if (t.sent < length) waiting.push_back(t.handle);
        }
        if (waiting.empty()) return;
        // Unsigned subtraction stays right when the tick count wraps: start 0xFFFFFFF0 and now
        // 0x10 give 32 ms.
        const std::uint32_t elapsed = os::tick_ms() - start;
        if (elapsed >= bound_ms) return;
        // Sleeps until one of them has room again (or the time is up).
        if (os::poll_writable(waiting, ready, static_cast<int>(bound_ms - elapsed)) < 0) return;
    }
}

}  // namespace varlo
