#include "toolkit/console_text.hpp"

namespace qzbp {

std::string json_console_text(std::string_view json) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(json.size());
    const auto escape = [&](unsigned cp) {
        out += "\\u00";
        out += digits[cp >> 4];
        out += digits[cp & 0x0F];
    };
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto c = static_cast<unsigned char>(json[i]);
        // Zero at the end of the text, so a lone trailing 0xC2 falls outside the range and is
        // copied unchanged.
        const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
        if (c == 0x7F) {
            escape(c);
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F in UTF-8
            escape(next);
            ++i;
        } else {
            out += json[i];
        }
    }
    return out;
}

}  // namespace qzbp
