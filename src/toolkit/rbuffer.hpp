#pragma once
// RBuffer: a first-in, first-out byte queue. Receive paths push at the end,
// parsers consume from the front, as raw runs or typed fields.
//
// Short data is never an error: every read returns std::nullopt, and the
// exact-length reads (read_len and the typed reads) then remove nothing.
//
// Representation: one byte vector plus a read offset. Reads only advance the
// offset; the consumed prefix is dropped when a push finds it at least as
// large as the live bytes, so reads cost O(bytes read) and pushes are
// amortised O(bytes pushed), however small the pieces.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "toolkit/byte_order.hpp"
#include "toolkit/bytes.hpp"

namespace qzbp {

class RBuffer {
public:
    explicit RBuffer(ByteOrder order = ByteOrder::little) : order_(order) {}
    explicit RBuffer(ByteView initial, ByteOrder order = ByteOrder::little);
    explicit RBuffer(Bytes&& initial, ByteOrder order = ByteOrder::little);

    // Appends bytes at the end.
    void push(ByteView bytes);
    void push(std::string_view bytes);

    // Null when empty; otherwise the first min(n, size()) bytes, removed.
    // read(0) on a non-empty buffer gives an empty piece.
    std::optional<Bytes> read(std::size_t n);
    // The first n bytes when at least n are held; otherwise null, nothing removed.
    std::optional<Bytes> read_len(std::size_t n);
    // Null when empty; otherwise every byte, removed.
    std::optional<Bytes> read_all();
    void clear() noexcept;

    std::size_t size() const noexcept { return buf_.size() - head_; }
    bool empty() const noexcept { return head_ == buf_.size(); }
    ByteOrder byte_order() const noexcept { return order_; }

    // Hot-path access without copies: the unread bytes (valid until the next
    // non-const call), and dropping up to n bytes from the front.
    ByteView peek() const noexcept { return ByteView(buf_.data() + head_, size()); }
    void discard(std::size_t n) noexcept;

    std::optional<std::uint8_t> read_uint8() { return read_uint<std::uint8_t>(); }
    std::optional<std::uint16_t> read_uint16() { return read_uint<std::uint16_t>(); }
    std::optional<std::uint32_t> read_uint32() { return read_uint<std::uint32_t>(); }
    std::optional<std::uint64_t> read_uint64() { return read_uint<std::uint64_t>(); }
    std::optional<std::int8_t> read_int8() { return read_int<std::int8_t>(); }
    std::optional<std::int16_t> read_int16() { return read_int<std::int16_t>(); }
    std::optional<std::int32_t> read_int32() { return read_int<std::int32_t>(); }
    std::optional<std::int64_t> read_int64() { return read_int<std::int64_t>(); }

    // A zero-terminated (length < 0) or fixed-width (length bytes) string.
    // Zero bytes at the front are always skipped first (and stay skipped);
    // then the field is taken whole or not at all (null: not enough bytes
    // yet, or a width of 0). Trailing zero bytes of the field are dropped.
    // Invalid UTF-8 throws DecodeError after the field has been removed.
    // Only UTF-8 is supported as encoding (ValueError otherwise).
    std::optional<std::string> read_str(long long length = -1, std::string_view encoding = "utf8");

private:
    template <typename T>
    std::optional<T> read_uint() {
        if (size() < sizeof(T)) return std::nullopt;
        const auto v = static_cast<T>(load_uint(buf_.data() + head_, sizeof(T), order_));
        advance(sizeof(T));
        return v;
    }
    template <typename T>
    std::optional<T> read_int() {
        using U = std::make_unsigned_t<T>;
        const auto u = read_uint<U>();
        if (!u) return std::nullopt;
        return static_cast<T>(*u);  // two's complement (C++20)
    }
    void advance(std::size_t n) noexcept;
    Bytes take(std::size_t n);

    Bytes buf_;
    std::size_t head_ = 0;
    ByteOrder order_;
};

}  // namespace qzbp
