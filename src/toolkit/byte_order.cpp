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
    const auto name = to_lower(encoding);
    if (name == "utf8" || name == "utf-8") return;
    throw ValueError("unsupported encoding: " + std::string(encoding) + " (only utf8)");
}

std::string decode_utf8(ByteView bytes) {
    std::string text(bytes.begin(), bytes.end());
    if (!is_valid_utf8(text)) throw DecodeError("text is not valid UTF-8");
    return text;
}

}  // namespace qzbp
