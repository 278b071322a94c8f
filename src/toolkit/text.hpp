#pragma once
// Small text helpers shared by the printer and the JSON writer.
#include <string>
#include <string_view>

namespace qzbp {

// A double in its shortest round-trip form, always with a fraction or an
// exponent: 1.0, 0.30000000000000004, 1e-05, 1e+16, NaN, Infinity, -Infinity.
std::string repr_double(double value);

std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
std::string_view trim(std::string_view text);

// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// Text from outside (a device's name, say) made safe for a console or a log
// line: control characters (C0, DEL, C1) as JSON escapes (\n, \u001b, ...),
// the backslash doubled, bytes that are not UTF-8 as \xNN; everything else
// unchanged.
std::string escape_control(std::string_view text);

}  // namespace qzbp
