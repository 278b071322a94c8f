#pragma once
// The diagnostics tables built from the CSV texts a device sends:
//
//   stack     priority, name, total, max deep, used, free   + Max rate, Used rate
//   heap      name, total, max deep, used, free             + Max rate, Used rate
//   CPU load  priority, name, run time (ms), usage rate     (the rate gets "%")
//
// Each builder gives the rows with the header first, ready for text_table().
// The CSV fields are kept as received; the rates are computed from them.
// Blank lines are skipped. A row with another number of fields, a field that
// must be an integer and is not, or a total of 0 fails with ValueError naming
// the table, the row and the field.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/text_table.hpp"

namespace qzbp {

using CsvRows = std::vector<std::vector<std::string>>;

// part * 100 / total rounded to three decimals (ties to even on the double),
// in its shortest form with at least one decimal, and "%": "50.0%", "33.333%".
std::string rate_percent(std::int64_t part, std::int64_t total);

// `sort`: rows by max deep / total, largest first; equal shares keep their order.
TableRows stack_table(const CsvRows& csv, bool sort);
TableRows heap_table(const CsvRows& csv);
// `sort`: rows by the usage number, largest first, stable.
TableRows cpuload_table(const CsvRows& csv, bool sort);

}  // namespace qzbp
