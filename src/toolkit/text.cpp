/*
 * Converts numbers, text and bytes to readable forms, and hexadecimal text back to bytes, without
 * keeping state between calls. utf8_at is the shared decoder: is_valid_utf8 and escape_control
 * step through text by the length it reports and treat 0 as a broken sequence. Case mapping,
 * trimming and hex digits use fixed ASCII ranges, so the locale has no influence on them.
 */
#include "toolkit/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "toolkit/bytes.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {

// NaN, infinities and zero are settled first, so the digit work below sees finite non-zero values
// only. From there the decimal exponent alone picks scientific or positional form.
std::string repr_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest digits and decimal exponent, from the scientific form.
    char buf[64];
    // With no precision given, to_chars yields the fewest digits that read back to the same
    // double: 1234.5 gives 1.2345e+03, which becomes digits "12345" and exponent 3.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const auto e_pos = sci.find('e');
    std::string mantissa = sci.substr(0, e_pos);
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    const bool negative = mantissa[0] == '-';
    if (negative) mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;

    // Built with append(): g++ 12 warns falsely (-Wrestrict) on += of substr().
    std::string out;
    if (negative) out.push_back('-');
    const std::size_t n = digits.size();
    // Positional form covers exponents -4 to 15: 0.0001 stays as it is, 0.00001 becomes 1e-05 and
    // 1e16 becomes 1e+16.
    if (exponent < -4 || exponent >= 16) {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1, n - 1);
        }
        char exp_buf[16];
        std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out.append(exp_buf);
        return out;
    }
    if (exponent < 0) {
        out.append("0.");
        // For 0.00012 the exponent is -4: three zeros, then "12".
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits);
        return out;
    }
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    // The point falls after int_digits digits. For 100.0, digits "1" with int_digits 3 get two
    // zeros and ".0"; 1234.5 has int_digits 4 of 5 digits and is split into 1234 and 5.
    if (int_digits >= n) {
        out.append(digits);
        out.append(int_digits - n, '0');
        out.append(".0");
    } else {
        out.append(digits, 0, int_digits);
        out.push_back('.');
        out.append(digits, int_digits, n - int_digits);
    }
    return out;
}

std::string to_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The result is a view into the caller's text and must not outlive it; text of blanks alone gives
// an empty view.
std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

namespace {

// Length of the UTF-8 sequence at text[i] and its code point, or 0 when the
// bytes there are not a valid sequence.
std::size_t utf8_at(std::string_view text, std::size_t i, std::uint32_t& cp) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // The high bits of the lead byte give the length: 110xxxxx two bytes, 1110xxxx three, 11110xxx
    // four. A stray continuation byte (10xxxxxx) matches none of them and yields 0.
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else return 0;
    // Keeps the loop below inside text when a sequence is cut off at the end.
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms (C0 80 would decode to 0 in two bytes), values past U+10FFFF and the
    // UTF-16 surrogates.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = utf8_at(text, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string escape_control(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = utf8_at(text, i, cp);
        if (len == 0) {  // a byte that is no UTF-8: \xNN
            // Only one byte is consumed, so decoding resumes at the next one: E2 82 41 gives
            // \xe2\x82A.
            const auto b = static_cast<unsigned char>(text[i++]);
            out += "\\x";
            out += digits[b >> 4];
            out += digits[b & 0x0F];
            continue;
        }
        switch (cp) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {  // C0, DEL and C1 (escape sequences)
                    out += "\\u00";
                    out += digits[cp >> 4];
                    out += digits[cp & 0x0F];
                } else {
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
    return out;
}

std::string hex_str(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::string hex_dump(ByteView bytes, std::string_view indent, int offset_digits) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve((bytes.size() / 16 + 1) * (indent.size() + 80));
    for (std::size_t off = 0; off < bytes.size(); off += 16) {
        const std::size_t n = std::min<std::size_t>(16, bytes.size() - off);
        out += indent;
        // Most significant digit first: with offset_digits 4 the shifts are 12, 8, 4 and 0, and
        // offset 0x1230 prints as 1230. Higher digits are cut off.
        for (int shift = (offset_digits - 1) * 4; shift >= 0; shift -= 4) out += digits[(off >> shift) & 0xF];
        out += "  ";
        for (std::size_t i = 0; i < 16; ++i) {
            if (i < n) {
                out += digits[bytes[off + i] >> 4];
                out += digits[bytes[off + i] & 0xF];
                out += ' ';
            } else {
                // Pads a short last row so that its text column lines up with the rows above.
                out += "   ";
            }
            if (i == 7) out += ' ';
        }
        out += " |";
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = bytes[off + i];
            out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
        }
        out += "|\n";
    }
    return out;
}

// Reverses hex_str and also takes capitals; blanks or a 0x prefix are refused, and empty text
// gives no bytes.
Bytes hex_parse(std::string_view text) {
    if (text.size() % 2 != 0) throw ValueError("odd-length hexadecimal text");
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) throw ValueError("non-hexadecimal digit in text");
        // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace qzbp
