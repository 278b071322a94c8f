/*
 * Moves bytes through a queue held as one vector and a read offset. Pushes append behind the
 * unread bytes; reads check the length first, copy from the offset and let advance move it. Pushes
 * and reads may shift, reallocate or clear the vector, so pointers into it do not outlive the next
 * change.
 */
#include "toolkit/rbuffer.hpp"

#include <algorithm>
#include <cstring>

#include "toolkit/errors.hpp"
#include "toolkit/text.hpp"

namespace qzbp {

RBuffer::RBuffer(ByteView initial, ByteOrder order) : buf_(initial.begin(), initial.end()), order_(order) {}

RBuffer::RBuffer(Bytes&& initial, ByteOrder order) : buf_(std::move(initial)), order_(order) {}

void RBuffer::push(ByteView bytes) {
    if (bytes.empty()) return;
    const auto* base = buf_.data();
    // The erase and the insert below can move or free the bytes such a view points at, so they are
    // copied out first; the nested call then sees separate storage and goes straight on.
    if (bytes.data() >= base && bytes.data() < base + buf_.size()) {
        const Bytes copy(bytes.begin(), bytes.end());  // pushing a view of ourselves
        push(ByteView(copy));
        return;
    }
    // With 10 bytes stored and head_ at 6, 4 are live and the prefix goes; with head_ at 4, 6 are
    // live and it stays.
    if (head_ > 0 && head_ >= size()) {
        // Drop the consumed prefix: it is at least as large as what is moved,
        // so every consumed byte pays for at most one moved byte.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void RBuffer::push(std::string_view bytes) {
    push(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Requires n <= size(); callers check or clamp n beforehand.
void RBuffer::advance(std::size_t n) noexcept {
    head_ += n;
    if (head_ == buf_.size()) {
        buf_.clear();  // keeps the capacity for the next push
        head_ = 0;
    }
}

void RBuffer::discard(std::size_t n) noexcept { advance(std::min(n, size())); }

Bytes RBuffer::take(std::size_t n) {
    const auto* p = buf_.data() + head_;
    Bytes out(p, p + n);
    advance(n);
    return out;
}

std::optional<Bytes> RBuffer::read(std::size_t n) {
    if (empty()) return std::nullopt;
    return take(std::min(n, size()));
}

std::optional<Bytes> RBuffer::read_len(std::size_t n) {
    if (size() < n) return std::nullopt;
    return take(n);
}

std::optional<Bytes> RBuffer::read_all() {
    if (empty()) return std::nullopt;
    // Nothing is consumed yet, so the vector itself is handed over without copying a byte.
    if (head_ == 0) {
        Bytes out;
        out.swap(buf_);
        return out;
    }
    return take(size());
}

void RBuffer::clear() noexcept {
    buf_.clear();
    head_ = 0;
}

std::optional<std::string> RBuffer::read_str(long long length, std::string_view encoding) {
    require_utf8_encoding(encoding);
    const auto* p = buf_.data() + head_;
    std::size_t zeros = 0;
    while (zeros < size() && p[zeros] == 0) ++zeros;
    advance(zeros);

    const auto view = peek();
    std::size_t want;
    if (length < 0) {
        const void* nul = view.empty() ? nullptr : std::memchr(view.data(), 0, view.size());
        if (!nul) return std::nullopt;  // no terminator yet: wait for more bytes
        want = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - view.data()) + 1;
    } else {
        want = static_cast<std::size_t>(length);
    }
    if (want == 0 || view.size() < want) return std::nullopt;

    // Held bytes 0 0 'a' 'b' 0 'c' with length -1: two zeros are skipped, want is 3 with the
    // terminator, end drops to 2, the text is "ab" and 'c' stays queued.
    std::size_t end = want;
    while (end > 0 && view[end - 1] == 0) --end;
    const ByteView field = view.first(end);
    // Copied before advance, which may clear the vector that field points into.
    std::string text(field.begin(), field.end());
    advance(want);
    if (!is_valid_utf8(text)) throw DecodeError("text is not valid UTF-8");
    return text;
}

}  // namespace qzbp
