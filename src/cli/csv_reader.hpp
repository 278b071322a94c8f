#pragma once
// A CSV reader for the tables devices send: comma-separated fields, fields in
// double quotes may hold commas, line breaks and doubled quotes (""), rows end
// at "\n", "\r\n" or "\r". A blank line gives an empty row. A quote inside an
// unquoted field is an ordinary character; characters after a closing quote
// join the field (as Python's csv module reads them).
//
//   csv_read("5,idle,1024\n6,\"a,b\",2\n")   // {{"5","idle","1024"},{"6","a,b","2"}}
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qzbp {

// Largest field the reader takes (Python csv's default field limit).
inline constexpr std::size_t CSV_FIELD_LIMIT = 131072;

// Throws ValueError ("csv: ...") for a quoted field without its closing quote
// and for a field beyond CSV_FIELD_LIMIT characters.
std::vector<std::vector<std::string>> csv_read(std::string_view text);

}  // namespace qzbp
