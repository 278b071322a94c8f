#pragma once
// Byte strings and views used throughout the project.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qzbp {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string to_string(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Lowercase hexadecimal, two digits per byte, no separators ("01ab").
std::string hex_str(ByteView bytes);

// Hex dump: per 16 bytes one line of `indent`, the offset in `offset_digits`
// hex digits, the bytes in hex (a gap after the eighth) and their printable
// characters between bars; every line ends in a line break.
std::string hex_dump(ByteView bytes, std::string_view indent = "", int offset_digits = 8);

// Parses hexadecimal text (even length, either case); throws ValueError otherwise.
Bytes hex_parse(std::string_view text);

}  // namespace qzbp
