#pragma once
// JSON reading and writing with the program's own text layout.
//
// Reading accepts standard JSON plus NaN, Infinity and -Infinity; members keep
// their order, a repeated key keeps its first position and its last value;
// integers of any size (beyond 64 bits kept as BigInt text), other numbers as
// doubles. A byte-order mark, invalid UTF-8, a lone surrogate escape or
// nesting deeper than JSON_MAX_DEPTH is an error. Errors are ValueError with
// the position: "Expecting value: line 1 column 5 (char 4)".
//
// Writing: ", " and ": " in compact form; with an indentation each element on
// its own line; keys optionally sorted by code point; floats in shortest
// round-trip form; no trailing newline.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/bytes.hpp"
#include "toolkit/data_object.hpp"

namespace qzbp {

inline constexpr int JSON_MAX_DEPTH = 512;

enum class JsonObjects {
    plain,   // objects become Map (json_str_dumps)
    record,  // objects become shared DataObject records (DataObject loading)
};

// Parses a whole JSON text; any kind of top-level value.
Value json_parse(std::string_view text, JsonObjects objects = JsonObjects::plain);

// Parses one JSON value starting at `pos` (leading blanks skipped) and sets
// `pos` just past it; trailing text is left to the caller.
Value json_parse_prefix(std::string_view text, std::size_t& pos, JsonObjects objects = JsonObjects::plain);

struct JsonWriteOptions {
    std::optional<int> indent;  // none: one line
    bool sort_keys = false;
    bool ensure_ascii = false;  // escape everything outside U+0020..U+007E
    bool drop_nulls = true;     // DataObject rules: null fields and items are skipped
};

// Writes `value` applying the plain-data conversion (bytes as hex text,
// opaque values as their text, records as their fields or items, private
// fields skipped).
void json_write(std::string& out, const Value& value, const JsonWriteOptions& options = {});
std::string json_dumps(const Value& value, const JsonWriteOptions& options = {});

// Appends `text` as a JSON string literal.
void json_write_string(std::string& out, std::string_view text, bool ensure_ascii);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, std::uint32_t cp);

// Parses JSON text and writes it again (nulls and "_" keys kept).
std::string json_str_dumps(std::string_view text, std::optional<int> indent = 4, bool ensure_ascii = true,
                           bool sort_keys = false);

// Cuts `bytes` at the first zero byte and decodes the rest ("utf-8", "ascii",
// "latin-1"); invalid bytes throw DecodeError, an unknown encoding ValueError.
std::string bytes_to_str(ByteView bytes, std::string_view encoding = "utf-8");

}  // namespace qzbp
