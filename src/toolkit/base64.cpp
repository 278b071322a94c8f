/*
 * Converts bytes to padded base64 text and back, three bytes to four characters at a time. The
 * encoder indexes the alphabet directly, while the decoder looks characters up in a reverse table
 * built from it at compile time.
 */
#include "toolkit/base64.hpp"

#include <array>

#include <fmt/format.h>

#include "toolkit/errors.hpp"

namespace qzbp {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t NOT_BASE64 = 0xff;

constexpr std::array<std::uint8_t, 256> decode_table() {
    std::array<std::uint8_t, 256> t{};
    // Zero cannot mark a foreign character, because it is the value of 'A'.
    for (auto& v : t) v = NOT_BASE64;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALPHABET[i])] = i;
    return t;
}
constexpr auto DECODE = decode_table();

}  // namespace

void base64_encode_append(ByteView bytes, std::string& out) {
    const std::size_t at = out.size();
    // Rounds up to whole quads: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and empty input adds
    // none.
    out.resize(at + (bytes.size() + 2) / 3 * 4);
    char* o = out.data() + at;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 3; n -= 3, p += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
        const std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
        *o++ = ALPHABET[v >> 18];
        *o++ = ALPHABET[(v >> 12) & 63];
        *o++ = ALPHABET[(v >> 6) & 63];
        *o++ = ALPHABET[v & 63];
    }
    if (n > 0) {
        // Missing bytes count as zero bits: "M" alone gives 19 and 16, then padding: "TQ==".
        const std::uint32_t v = std::uint32_t{p[0]} << 16 | (n == 2 ? std::uint32_t{p[1]} << 8 : 0);
        *o++ = ALPHABET[v >> 18];
        *o++ = ALPHABET[(v >> 12) & 63];
        *o++ = n == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
}

std::string base64_encode(ByteView bytes) {
    std::string out;
    base64_encode_append(bytes, out);
    return out;
}

Bytes base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        throw ValueError(fmt::format("invalid base64: length {} is not a multiple of 4", text.size()));
    std::size_t pad = 0;
    // A non-empty text has at least 4 characters here, so size() - 2 is in range.
    if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    Bytes out(text.size() / 4 * 3);
    std::uint8_t* o = out.data();
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < text.size() - pad; ++i) {
        const std::uint8_t d = DECODE[static_cast<unsigned char>(text[i])];
        // An "=" before the counted padding is rejected here too, as it is not in the alphabet.
        if (d == NOT_BASE64) throw ValueError(fmt::format("invalid base64: unexpected character at position {}", i));
        // Bits of earlier quads remain above bit 23, where the byte casts drop them.
        v = v << 6 | d;
        if (i % 4 == 3) {
            *o++ = static_cast<std::uint8_t>(v >> 16);
            *o++ = static_cast<std::uint8_t>(v >> 8);
            *o++ = static_cast<std::uint8_t>(v);
        }
    }
    // the last quad's padding stands for zero bits
    if (pad == 2) {
        // Two characters hold 12 bits; the shift moves them to the top of the 24, so "TQ==" yields
        // 0x4D.
        v <<= 12;
        *o++ = static_cast<std::uint8_t>(v >> 16);
    } else if (pad == 1) {
        v <<= 6;
        *o++ = static_cast<std::uint8_t>(v >> 16);
        *o++ = static_cast<std::uint8_t>(v >> 8);
    }
    // Three bytes were reserved per quad, so padding leaves one or two to trim.
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

}  // namespace qzbp
