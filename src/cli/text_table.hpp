#pragma once
// Text tables for the terminal, drawn in the well-known styles of Python's
// table formatter: "simple", "rst", "grid", "fancy_grid", "pipe", "psql".
//
//   text_table({{"Name", "Total"}, {"idle", "1024"}, {"main", "8192"}}, "psql")
//
//   +--------+---------+
//   | Name   |   Total |
//   |--------+---------|
//   | idle   |    1024 |
//   | main   |    8192 |
//   +--------+---------+
//
// The first row is the header. A column whose cells all read as integers or
// decimals is a number column: aligned on the decimal point and to the right,
// decimals shown in the shortest "%g" form; every other column is text,
// trimmed and aligned to the left. Widths count East Asian wide characters as
// two columns and combining marks as none. Control characters and bytes that
// are not UTF-8 in a cell are shown escaped (\n, \u001b, \xNN), so that no
// cell can move the cursor or break the drawing.
#include <string>
#include <string_view>
#include <vector>

namespace qzbp {

using TableRows = std::vector<std::vector<std::string>>;

// The table drawn in `tablefmt` (one of TABLEFMT, cli/qzbpcmd_constants.hpp), lines joined by "\n"
// without a final one; "" for no rows at all. Rows shorter than the longest
// are filled with empty cells. Throws ValueError for an unknown style.
std::string text_table(const TableRows& rows_with_header, std::string_view tablefmt);

// Terminal columns taken by UTF-8 `text` (wide characters 2, combining 0).
std::size_t display_width(std::string_view text);

}  // namespace qzbp
