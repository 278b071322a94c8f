/*
 * Turns already split CSV rows into printable tables, and computes percentages on the way. Rows
 * first pass a shared filter that drops blank ones and fixes the field count, so later code can
 * index columns without bounds checks. The stack and heap builders then share one routine that
 * checks the integers and appends two rates, while the CPU load builder goes its own way and only
 * adds a percent sign. Sorting happens on the data rows alone, before the header is put in front.
 * A bad row throws, so no partial table is returned.
 */
#include "cli/diag_tables.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "toolkit/errors.hpp"
#include "toolkit/text.hpp"

namespace qzbp {

namespace {

// Up to this magnitude every integer has an exact double, so converting one loses nothing.
constexpr double EXACT_LIMIT = 9007199254740992.0;  // 2^53

// An integer field: blanks around it, a sign, digits with single underscores
// between them (the forms an int() of the field takes).
std::optional<std::int64_t> read_int(std::string_view text) {
    // Underscores are checked but not copied: "1_000" becomes "1000", while "_1", "1_" and "1__0"
    // are refused.
    std::string_view s = trim(text);
    std::string digits;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) digits += s[i++];
    const std::size_t start = i;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') digits += c;
        else if (c == '_' && i > start && i + 1 < s.size() && s[i - 1] != '_' && s[i + 1] >= '0' && s[i + 1] <= '9')
            continue;
        else return std::nullopt;
    }
    // Catches an empty field and a lone sign, which strtoll would turn into 0.
    if (i == start) return std::nullopt;
    // strtoll sets errno only on failure, so a stale ERANGE must be cleared first.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(digits.c_str(), &end, 10);
    if (errno == ERANGE) return std::nullopt;
    return v;
}

// A decimal number field (usage rates).
std::optional<double> read_number(std::string_view text) {
    const std::string s(trim(text));
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // Trailing text is refused. NaN is too, because it has no order and would break the comparison
    // that sorting relies on.
    if (end != s.c_str() + s.size() || std::isnan(v)) return std::nullopt;
    // strtod also reads hexadecimal forms; a rate is written in decimal
    if (s.find_first_of("xX") != std::string::npos) return std::nullopt;
    return v;
}

struct Checked {
    std::string_view table;
    std::size_t row;  // 1-based, among the rows with fields
};

// `col` counts from 0, the message from 1. The caller must have checked the row's width.
std::int64_t int_field(const Checked& at, const std::vector<std::string>& row, std::size_t col) {
    const auto v = read_int(row[col]);
    if (!v)
        throw ValueError(fmt::format("{}: row {}: field {} is not an integer: \"{}\"", at.table, at.row, col + 1,
                                     escape_control(row[col].substr(0, 64))));
    return *v;
}

// The total must not be 0. While part * 100 stays exact, the division is the only rounding; beyond
// that, long double also keeps the product from overflowing 64 bits.
double share(std::int64_t part, std::int64_t total) {
    if (std::fabs(static_cast<double>(part)) * 100 <= EXACT_LIMIT &&
        std::fabs(static_cast<double>(total)) <= EXACT_LIMIT)
        return static_cast<double>(part * 100) / static_cast<double>(total);
    return static_cast<double>(static_cast<long double>(part) * 100 / static_cast<long double>(total));
}

// The rows that hold fields, each checked for `ncols` fields.
std::vector<const std::vector<std::string>*> data_rows(std::string_view table, const CsvRows& csv, std::size_t ncols) {
    // These point into `csv`, which must outlive the result.
    std::vector<const std::vector<std::string>*> rows;
    for (const auto& r : csv) {
        if (r.empty()) continue;
        if (r.size() != ncols)
            throw ValueError(
                fmt::format("{}: row {} has {} fields, {} expected", table, rows.size() + 1, r.size(), ncols));
        rows.push_back(&r);
    }
    return rows;
}

// Rates over the columns total, max deep, used starting at `first`.
struct RatedRow {
    // The received fields, followed by the two rate texts.
    std::vector<std::string> cells;
    // Unrounded, so rows that print the same rate can still be ordered.
    double max_share;
};

std::vector<RatedRow> rated_rows(std::string_view table, const CsvRows& csv, std::size_t ncols, std::size_t first) {
    std::vector<RatedRow> out;
    const auto rows = data_rows(table, csv, ncols);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Checked at{table, i + 1};
        const auto& r = *rows[i];
        const std::int64_t total = int_field(at, r, first);
        const std::int64_t max_deep = int_field(at, r, first + 1);
        const std::int64_t used = int_field(at, r, first + 2);
        // Called only for its check; the value is dropped.
        for (std::size_t c = first + 3; c < ncols; ++c) int_field(at, r, c);
        if (total == 0) throw ValueError(fmt::format("{}: row {}: total is 0, no rate can be computed", table, i + 1));
        RatedRow row{r, share(max_deep, total)};
        row.cells.push_back(rate_percent(max_deep, total));
        row.cells.push_back(rate_percent(used, total));
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace

std::string rate_percent(std::int64_t part, std::int64_t total) {
    if (total == 0) throw ValueError("rate: total is 0");
    char buf[512];
    // Rounding goes through text: 1 of 8 gives "12.500", read back as 12.5 and printed as "12.5%".
    std::snprintf(buf, sizeof buf, "%.3f", share(part, total));
    return repr_double(std::strtod(buf, nullptr)) + "%";
}

TableRows stack_table(const CsvRows& csv, bool sort) {
    auto rows = rated_rows("stack", csv, 6, 2);
    if (sort)
        std::stable_sort(rows.begin(), rows.end(),
                         [](const RatedRow& a, const RatedRow& b) { return a.max_share > b.max_share; });
    TableRows out{{"Priority", "Name", "Total", "Max deep", "Used", "Free", "Max rate", "Used rate"}};
    for (auto& r : rows) out.push_back(std::move(r.cells));
    return out;
}

TableRows heap_table(const CsvRows& csv) {
    auto rows = rated_rows("heap", csv, 5, 1);
    TableRows out{{"Name", "Total", "Max deep", "Used", "Free", "Max rate", "Used rate"}};
    for (auto& r : rows) out.push_back(std::move(r.cells));
    return out;
}

TableRows cpuload_table(const CsvRows& csv, bool sort) {
    const auto rows = data_rows("cpuload", csv, 4);
    std::vector<std::pair<double, std::vector<std::string>>> keyed;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        double usage = 0;
        // Without sorting the usage text is not parsed, so a non-numeric one passes through.
        if (sort) {
            const auto v = read_number((*rows[i])[3]);
            if (!v)
                throw ValueError(fmt::format("cpuload: row {}: usage rate is not a number: \"{}\"", i + 1,
                                             escape_control((*rows[i])[3].substr(0, 64))));
            usage = *v;
        }
        keyed.emplace_back(usage, *rows[i]);
        // Appended to the copied row, keeping the received digits: "12.50" becomes "12.50%".
        keyed.back().second[3] += "%";
    }
    if (sort)
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    TableRows out{{"Priority", "Name", "Run time(ms)", "Usage rate"}};
    for (auto& k : keyed) out.push_back(std::move(k.second));
    return out;
}

}  // namespace qzbp
