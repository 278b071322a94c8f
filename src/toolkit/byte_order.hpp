#pragma once
// Byte order of typed fields and the text encodings the buffers accept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "toolkit/bytes.hpp"

namespace qzbp {

enum class ByteOrder { little, big };

// "little" or "big"; throws ValueError for anything else.
ByteOrder parse_byte_order(std::string_view name);

// Text on the wire and in files is UTF-8 throughout, so "utf8" / "utf-8" (any
// case) is the only encoding accepted; any other name throws ValueError.
void require_utf8_encoding(std::string_view encoding);

// Bytes -> text: throws DecodeError when the bytes are not valid UTF-8.
std::string decode_utf8(ByteView bytes);

// Checks a byte stream that arrives in pieces for valid UTF-8: a character
// split between two pieces is fine, a stream that ends inside one is not.
class Utf8Stream {
public:
    // Throws DecodeError at the first invalid sequence.
    void feed(ByteView piece);
    // Throws DecodeError when the stream stopped inside a character.
    void finish();

private:
    Bytes pending_;  // an incomplete character at the end of the last piece (0 to 3 bytes)
};

// Unsigned integer of `width` (1..8) bytes in the given order.
inline std::uint64_t load_uint(const std::uint8_t* p, std::size_t width, ByteOrder order) noexcept {
    std::uint64_t v = 0;
    if (order == ByteOrder::little) {
        for (std::size_t i = width; i-- > 0;) v = (v << 8) | p[i];
    } else {
        for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
    }
    return v;
}

}  // namespace qzbp
