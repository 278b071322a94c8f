#include "transport/iostream.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "toolkit/errors.hpp"
#include "toolkit/time.hpp"

namespace qzbp {

Bytes Iostream::read_len(std::size_t rlen, double timeout_ms) {
    const double deadline = time_now_ms() + timeout_ms;
    Bytes out;
    if (rlen == 0) return out;
    out.reserve(rlen);
    std::size_t remain = rlen;
    // No pause between reads: each read waits up to the stream's own
    // receive time-out.
    while (time_now_ms() <= deadline) {
        check_interrupt();
        const auto got = read(remain);
        if (got && !got->empty()) {
            const std::size_t n = std::min(got->size(), remain);
            out.insert(out.end(), got->begin(), got->begin() + static_cast<std::ptrdiff_t>(n));
            remain -= n;
            if (remain == 0) return out;
        }
    }
    throw TimeoutError(fmt::format("name=({}) rlen {}, ms {}", iname(), rlen, timeout_ms));
}

Bytes Iostream::read_len_with_header(ByteView header, std::size_t rlen, double timeout_ms) {
    if (rlen < header.size())
        throw ValueError(
            fmt::format("read_len_with_header: rlen {} is shorter than the header ({})", rlen, header.size()));
    if (header.empty()) return read_len(rlen, timeout_ms);
    const double deadline = time_now_ms() + timeout_ms;
    double now = time_now_ms();
    // The header can only complete at the last byte read (the first read
    // takes at most its length, later reads one byte), so the hunt keeps just
    // the last header-length bytes and counts the rest.
    Bytes hunt;
    bool first = true;
    std::size_t consumed = 0;
    while (now <= deadline) {
        const auto got = read(first ? header.size() : 1);
        if (got && !got->empty()) {
            first = false;
            consumed += got->size();
            hunt.insert(hunt.end(), got->begin(), got->end());
            const auto tail = static_cast<std::ptrdiff_t>(header.size());
            if (hunt.size() >= header.size() && std::equal(header.begin(), header.end(), hunt.end() - tail)) {
                Bytes out(header.begin(), header.end());
                const Bytes rest = read_len(rlen - header.size(), deadline - now);
                out.insert(out.end(), rest.begin(), rest.end());
                return out;
            }
            if (hunt.size() >= header.size()) hunt.erase(hunt.begin(), hunt.end() - (tail - 1));
            now = time_now_ms();
            check_interrupt();
            continue;  // bytes are coming: no pause, or a long run of junk would take seconds
        }
        now = time_now_ms();
        sleep_ms(1);
    }
    throw TimeoutError(fmt::format("name=({}) rlen={} rdata={}, ms={}", iname(), rlen, consumed, timeout_ms));
}

bool Iostream::wait_for_data(double timeout_ms) {
    (void)timeout_ms;
    throw NotImplemented(fmt::format("{}: wait_for_data is not implemented", iname()));
}

}  // namespace qzbp
