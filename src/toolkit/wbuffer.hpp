#pragma once
// WBuffer: an append-only builder for request payloads. Fields are appended
// to `data`, which callers take once the last field is written.
//
// Every integer write checks the value against its width first: a value out
// of range throws OverflowError and appends nothing. There is no 64-bit
// write; 64-bit fields are only ever read.
#include <cstdint>
#include <string_view>

#include "toolkit/byte_order.hpp"
#include "toolkit/bytes.hpp"

namespace qzbp {

class WBuffer {
public:
    explicit WBuffer(ByteOrder order = ByteOrder::little) : order_(order) {}

    Bytes data;

    void write_uint8(std::int64_t value) { write_int(value, 1, false); }
    void write_uint16(std::int64_t value) { write_int(value, 2, false); }
    void write_uint32(std::int64_t value) { write_int(value, 4, false); }
    void write_int8(std::int64_t value) { write_int(value, 1, true); }
    void write_int16(std::int64_t value) { write_int(value, 2, true); }
    void write_int32(std::int64_t value) { write_int(value, 4, true); }

    // A zero-terminated string. With a width (length >= 0) the text is padded
    // with NUL characters to `length` characters and cut to that many; a
    // zero byte follows unless the appended text already ends in one. So a
    // short text fills exactly `length` bytes, a text of `length` characters
    // or more takes `length` + 1. Widths count characters (code points), which
    // equal bytes for ASCII. `text` must be valid UTF-8 (ValueError otherwise);
    // UTF-8 is the only encoding.
    void write_str(std::string_view text, long long length = -1, std::string_view encoding = "utf8");

    // The bytes, then `fillbyte` up to `length` (length < 0: no fill). Longer
    // bytes are appended whole, never cut.
    void write_binary(ByteView bytes, long long length = -1, std::uint8_t fillbyte = 0);

    ByteOrder byte_order() const noexcept { return order_; }

private:
    void write_int(std::int64_t value, int width, bool is_signed);

    ByteOrder order_;
};

}  // namespace qzbp
