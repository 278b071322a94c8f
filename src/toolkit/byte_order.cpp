#include "toolkit/byte_order.hpp"

#include "toolkit/errors.hpp"
#include "toolkit/text.hpp"

namespace qzbp {

ByteOrder parse_byte_order(std::string_view name) {
    if (name == "little") return ByteOrder::little;
    if (name == "big") return ByteOrder::big;
    throw ValueError("byteorder must be either 'little' or 'big'");
}

void require_utf8_encoding(std::string_view encoding) {
    if (encoding == "utf8") return;  // the default, on every parser's hot path
    const auto name = to_lower(encoding);
    if (name == "utf8" || name == "utf-8") return;
    throw ValueError("unsupported encoding: " + std::string(encoding) + " (only utf8)");
}

std::string decode_utf8(ByteView bytes) {
    std::string text(bytes.begin(), bytes.end());
    if (!is_valid_utf8(text)) throw DecodeError("text is not valid UTF-8");
    return text;
}

namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for stray bytes,
// which the validator then rejects).
std::size_t sequence_length(std::uint8_t lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

void Utf8Stream::feed(ByteView piece) {
    Bytes joined;
    if (!pending_.empty()) {
        joined = pending_;
        joined.insert(joined.end(), piece.begin(), piece.end());
        piece = joined;
    }
    // Hold back a trailing lead byte (and its continuations) whose character
    // is not complete yet.
    std::size_t cut = piece.size();
    for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
        const auto b = piece[piece.size() - back];
        if ((b & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
        if (sequence_length(b) > back) cut = piece.size() - back;
        break;
    }
    const auto whole = piece.first(cut);
    if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(whole.data()), whole.size())))
        throw DecodeError("text is not valid UTF-8");
    pending_.assign(piece.begin() + static_cast<std::ptrdiff_t>(cut), piece.end());
}

void Utf8Stream::finish() {
    if (!pending_.empty()) throw DecodeError("text is not valid UTF-8: it ends inside a character");
}

}  // namespace qzbp
