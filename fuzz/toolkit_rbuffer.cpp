// Runs the input as a script of RBuffer operations against a plain model of
// the queue and checks every result and the size accounting.
//
// Script: one opcode byte, then its operands:
//   0 n <n bytes>   push           5 w   read_str (w = 255: zero-terminated)
//   1 n             read(n)        6     clear
//   2 n             read_len(n)    7 n   discard(n)
//   3               read_all       8 n b push n*64 copies of b (compaction)
//   4 k             typed read k%8 (uint8..uint64, int8..int64)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "toolkit/errors.hpp"
#include "toolkit/rbuffer.hpp"
#include "toolkit/text.hpp"

namespace {

using qzbp::Bytes;

// Aborts instead of using assert, so a mismatch still ends the run as a crash when NDEBUG is
// defined.
void check(bool ok) {
    if (!ok) std::abort();
}

// Reads past the end give 0 rather than failing, so an opcode whose operands are cut off still
// runs, with zeros in their place. Only more() tells the real end.
struct Script {
    const std::uint8_t* p;
    std::size_t n;
    std::size_t at = 0;
    bool more() const { return at < n; }
    std::uint8_t next() { return at < n ? p[at++] : 0; }
};

// The queue as the model sees it: unread bytes only.
struct Model {
    Bytes q;
    // Needs k <= q.size(); callers clamp or compare first. The result is never null: the optional
    // type only lets it stand beside std::nullopt in the conditional expressions below.
    std::optional<Bytes> take(std::size_t k) {
        Bytes out(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(k));
        q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(k));
        return out;
    }
};

// Folds the bytes from most to least significant, whichever end that is. The bytes 34 12 give
// 0x1234 in little order, where k runs 1, 0, and 0x3412 in big order.
std::uint64_t model_uint(const Bytes& b, qzbp::ByteOrder order) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const std::size_t k = order == qzbp::ByteOrder::little ? b.size() - 1 - i : i;
        v = v << 8 | b[k];
    }
    return v;
}

// Checks one fixed-width read. With fewer than sizeof(T) bytes queued, the read must return null
// and consume nothing: the model keeps its bytes here, and the size check after the opcode would
// show a loss.
template <typename T>
void typed(qzbp::RBuffer& rb, Model& m, std::optional<T> (qzbp::RBuffer::*read)()) {
    const auto got = (rb.*read)();
    if (m.q.size() < sizeof(T)) {
        check(!got);
        return;
    }
    check(got.has_value());
    const auto bytes = *m.take(sizeof(T));
    // Going through the unsigned type of the same width stops sign extension: an int8 of -1
    // compares as 0xFF, not as sixty-four set bits.
    check(static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(*got)) == model_uint(bytes, rb.byte_order()));
}

// A negative width means a zero-terminated field and a positive one a fixed-size field. Width 0
// matches neither branch, so null is expected.
void read_str(qzbp::RBuffer& rb, Model& m, long long width) {
    // Model: skip zeros, find the field, strip trailing zeros, validate.
    std::size_t zeros = 0;
    while (zeros < m.q.size() && m.q[zeros] == 0) ++zeros;
    // Leading zeros are consumed even when no complete field follows and the result is null.
    m.take(zeros);
    std::optional<std::size_t> want;
    if (width < 0) {
        for (std::size_t i = 0; i < m.q.size(); ++i)
            if (m.q[i] == 0) {
                // The terminator counts as part of the field: "ab", 0, "c" takes three bytes,
                // expects "ab" and leaves "c" queued.
                want = i + 1;
                break;
            }
    } else if (width > 0 && static_cast<std::size_t>(width) <= m.q.size()) {
        want = static_cast<std::size_t>(width);
    }
    std::optional<std::string> expected;
    bool valid = true;
    if (want) {
        // The field leaves the model before it is validated, so read_str must consume it even when
        // it throws DecodeError.
        Bytes field = *m.take(*want);
        while (!field.empty() && field.back() == 0) field.pop_back();
        expected = std::string(field.begin(), field.end());
        valid = qzbp::is_valid_utf8(*expected);
    }
    try {
        const auto got = rb.read_str(width);
        check(valid && got == expected);
    } catch (const qzbp::DecodeError&) {
        check(!valid);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script s{data, size};
    // The first input byte is not an opcode: its lowest bit picks the byte order for the whole
    // run.
    const auto order = s.next() & 1 ? qzbp::ByteOrder::big : qzbp::ByteOrder::little;
    qzbp::RBuffer rb(order);
    Model m;
    while (s.more()) {
        switch (s.next() % 9) {
            case 0: {
                const std::size_t n = s.next();
                Bytes chunk;
                while (chunk.size() < n && s.more()) chunk.push_back(s.next());
                rb.push(chunk);
                m.q.insert(m.q.end(), chunk.begin(), chunk.end());
                break;
            }
            case 1: {
                const std::size_t n = s.next();
                const auto got = rb.read(n);
                // A partial read is allowed: with 3 bytes queued, read(10) gives those 3. Null
                // means an empty queue, so read(0) on a queue with data gives an empty value
                // instead.
                check(got == (m.q.empty() ? std::nullopt : m.take(std::min(n, m.q.size()))));
                break;
            }
            case 2: {
                const std::size_t n = s.next();
                const auto got = rb.read_len(n);
                // All or nothing: a short queue gives null and stays as it was. read_len(0)
                // succeeds even on an empty queue, unlike read(0).
                check(got == (m.q.size() < n ? std::nullopt : m.take(n)));
                break;
            }
            case 3: {
                const auto got = rb.read_all();
                check(got == (m.q.empty() ? std::nullopt : m.take(m.q.size())));
                break;
            }
            case 4:
                switch (s.next() % 8) {
                    case 0: typed(rb, m, &qzbp::RBuffer::read_uint8); break;
                    case 1: typed(rb, m, &qzbp::RBuffer::read_uint16); break;
                    case 2: typed(rb, m, &qzbp::RBuffer::read_uint32); break;
                    case 3: typed(rb, m, &qzbp::RBuffer::read_uint64); break;
                    case 4: typed(rb, m, &qzbp::RBuffer::read_int8); break;
                    case 5: typed(rb, m, &qzbp::RBuffer::read_int16); break;
                    case 6: typed(rb, m, &qzbp::RBuffer::read_int32); break;
                    default: typed(rb, m, &qzbp::RBuffer::read_int64); break;
                }
                break;
            case 5: {
                const std::uint8_t w = s.next();
                // 255 stands for the zero-terminated form, so fixed widths run from 0 to 254.
                read_str(rb, m, w == 255 ? -1 : w);
                break;
            }
            case 6:
                rb.clear();
                m.q.clear();
                break;
            case 7: {
                const std::size_t n = s.next();
                rb.discard(n);
                // Discarding more than is queued just empties the queue.
                m.take(std::min(n, m.q.size()));
                break;
            }
            default: {
                // At most 255 * 64 = 16320 bytes for three script bytes, so a short input can
                // still build a large queue.
                const std::size_t n = std::size_t{s.next()} * 64;
                const std::uint8_t b = s.next();
                const Bytes chunk(n, b);
                rb.push(chunk);
                m.q.insert(m.q.end(), chunk.begin(), chunk.end());
                break;
            }
        }
        // Comparing the whole unread content after every opcode catches damage at the step that
        // caused it, not at some later read.
        check(rb.size() == m.q.size());
        check(rb.empty() == m.q.empty());
        const auto view = rb.peek();
        check(Bytes(view.begin(), view.end()) == m.q);
    }
    return 0;
}
