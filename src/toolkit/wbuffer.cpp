#include "toolkit/wbuffer.hpp"

#include <string>

#include <fmt/format.h>

#include "toolkit/errors.hpp"
#include "toolkit/text.hpp"

namespace qzbp {

void WBuffer::write_int(std::int64_t value, int width, bool is_signed) {
    const int bits = width * 8;
    const std::int64_t lo = is_signed ? -(std::int64_t{1} << (bits - 1)) : 0;
    const std::int64_t hi = is_signed ? (std::int64_t{1} << (bits - 1)) - 1 : (std::int64_t{1} << bits) - 1;
    if (value < lo || value > hi)
        throw OverflowError(
            fmt::format("{} out of range for {}int{} ({}..{})", value, is_signed ? "" : "u", bits, lo, hi));
    auto u = static_cast<std::uint64_t>(value);
    std::uint8_t bytes[4];
    for (int i = 0; i < width; ++i) {
        const int pos = order_ == ByteOrder::little ? i : width - 1 - i;
        bytes[pos] = static_cast<std::uint8_t>(u & 0xFF);
        u >>= 8;
    }
    data.insert(data.end(), bytes, bytes + width);
}

void WBuffer::write_str(std::string_view text, long long length, std::string_view encoding) {
    require_utf8_encoding(encoding);
    if (!is_valid_utf8(text)) throw ValueError("write_str: text is not valid UTF-8");
    std::size_t end = text.size();
    std::size_t pad = 0;
    if (length >= 0) {
        // Walk `length` code points; stop early when the text is shorter.
        std::size_t pos = 0;
        long long chars = 0;
        while (pos < text.size() && chars < length) {
            const auto c = static_cast<unsigned char>(text[pos]);
            pos += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            ++chars;
        }
        end = pos;
        pad = static_cast<std::size_t>(length - chars);
    }
    data.insert(data.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end));
    data.insert(data.end(), pad, 0);
    if (end + pad == 0 || data.back() != 0) data.push_back(0);
}

void WBuffer::write_binary(ByteView bytes, long long length, std::uint8_t fillbyte) {
    data.insert(data.end(), bytes.begin(), bytes.end());
    if (length > 0 && static_cast<unsigned long long>(length) > bytes.size())
        data.insert(data.end(), static_cast<std::size_t>(length) - bytes.size(), fillbyte);
}

}  // namespace qzbp
