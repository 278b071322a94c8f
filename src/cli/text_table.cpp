/*
 * Turns rows of UTF-8 strings into one string holding a drawn table. The style name is first
 * resolved into border strings and padding; cells are then escaped and regrouped by column, and
 * each column gets a type, an alignment and a width before any line is drawn. The number helpers
 * settle that type by Python's reading rules, while the code point helpers measure text in
 * terminal columns, since byte counts would misplace the borders. Escaping has to come before
 * measuring, because the decoder expects valid UTF-8. Calls share nothing but constant tables.
 */
#include "cli/text_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "toolkit/errors.hpp"
#include "toolkit/text.hpp"

namespace qzbp {

namespace {

// ---- code points and widths ------------------------------------------------

struct Range {
    // Both ends are inclusive, so a single code point is written with first equal to last.
    char32_t first, last;
};

// East Asian Wide and Fullwidth characters.
constexpr Range WIDE[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x2FF0, 0x2FFB},   {0x3000, 0x303E},
    {0x3041, 0x3096},   {0x3099, 0x30FF},   {0x3105, 0x312F},   {0x3131, 0x318E},   {0x3190, 0x31E3},
    {0x31F0, 0x321E},   {0x3220, 0x3247},   {0x3250, 0x4DBF},   {0x4E00, 0xA48C},   {0xA490, 0xA4C6},
    {0xA960, 0xA97C},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE52},
    {0xFE54, 0xFE66},   {0xFE68, 0xFE6B},   {0xFF01, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1B000, 0x1B122},
    {0x1B150, 0x1B152}, {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248},
    {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C},
    {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4},
    {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F},
    {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC},
    {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F978},
    {0x1F97A, 0x1F9CB}, {0x1F9CD, 0x1F9FF}, {0x1FA70, 0x1FA74}, {0x1FA78, 0x1FA7A}, {0x1FA80, 0x1FA86},
    {0x1FA90, 0x1FAA8}, {0x1FAB0, 0x1FAB6}, {0x1FAC0, 0x1FAC2}, {0x1FAD0, 0x1FAD6}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

// Combining marks and invisible format characters.
constexpr Range ZERO_WIDTH[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A},   {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED},   {0x0711, 0x0711}, {0x0730, 0x074A}, {0x07A6, 0x07B0}, {0x07EB, 0x07F3},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x2028, 0x202E}, {0x2060, 0x2063},   {0x20D0, 0x20F0}, {0x302A, 0x302D}, {0x3099, 0x309A}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
};

// Binary search that needs the table sorted by first and free of overlaps. It finds the first
// range starting after c, and only the range before that one can hold c. For U+231B in WIDE that
// is 231A to 231B, a hit; U+2320 lands on the same range but lies past its last, a miss. A code
// point below the first range has no range before it.
template <std::size_t N>
bool in_table(char32_t c, const Range (&table)[N]) {
    const auto it =
        std::upper_bound(std::begin(table), std::end(table), c, [](char32_t v, const Range& r) { return v < r.first; });
    return it != std::begin(table) && c <= std::prev(it)->last;
}

int char_width(char32_t c) {
    // Control characters count as no columns. Table cells have them escaped beforehand, so this
    // matters for text given to display_width directly.
    if (c == 0 || c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
    // This test has to come before WIDE because the tables overlap: U+3099 is in both, and as a
    // combining mark it must count 0, not 2.
    if (in_table(c, ZERO_WIDTH)) return 0;
    return in_table(c, WIDE) ? 2 : 1;
}

// Decodes valid UTF-8 (cells are checked before they get here).
std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte alone gives the length of the sequence: 0xE2 is at least 0xE0 and below
        // 0xF0, so three bytes.
        int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // A sequence cut off by the end of the text would be read out of bounds, so its lead byte
        // is then taken alone as one code point.
        if (i + n > s.size()) n = 1;
        // The lead byte gives its payload bits and each following byte adds six more. For the
        // bytes E2 82 AC, 0x02 becomes 0x82 and then 0x20AC.
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += n;
    }
    return out;
}

// What Python's str.isspace() takes for blanks, minus the control characters
// (cells never hold them unescaped).
bool is_blank(char32_t c) {
    return c == U' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Bytes that a code point takes in UTF-8. strip() uses it to turn steps over code points back into
// byte offsets, so it has to agree with the lengths decode() reads.
std::size_t utf8_len(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Gives a view into s, valid only as long as the text behind s. Blanks are recognised as code
// points but cut as bytes: for U+3000 followed by "ab", bytes_b becomes 3 and the last 2 of the 5
// bytes remain. For blank text the two ends meet and the view is empty.
std::string_view strip(std::string_view s, bool left = true) {
    const std::u32string cps = decode(s);
    std::size_t b = 0, e = cps.size(), bytes_b = 0, bytes_e = s.size();
    if (left)
        while (b < e && is_blank(cps[b])) bytes_b += utf8_len(cps[b++]);
    while (e > b && is_blank(cps[e - 1])) bytes_e -= utf8_len(cps[--e]);
    return s.substr(bytes_b, bytes_e - bytes_b);
}
std::string_view rstrip(std::string_view s) { return strip(s, false); }

// Counts every byte except UTF-8 continuation bytes (10xxxxxx), which gives the number of code
// points without decoding.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string lower_ascii(std::string_view s) { return to_lower(s); }

// ---- numbers as Python reads them --------------------------------------------

// The zeros of the Unicode decimal digit sets (each runs zero to nine):
// Python reads all of them as digits.
constexpr char32_t DIGIT_ZEROS[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,  0x0CE6,  0x0D66,
    0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,
    0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30,
    0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50,
    0x11D50, 0x11DA0, 0x16A60, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

// Finds the last zero not above c and accepts c when it is less than ten past it. U+0665 is 5 past
// U+0660 and gives 5; the letter A is 17 past U+0030 and gives -1. The search needs DIGIT_ZEROS in
// ascending order.
int digit_value(char32_t c) {
    const auto it = std::upper_bound(std::begin(DIGIT_ZEROS), std::end(DIGIT_ZEROS), c);
    if (it == std::begin(DIGIT_ZEROS)) return -1;
    const char32_t zero = *std::prev(it);
    return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

// The text as Python's number parsing sees it: blanks trimmed, every decimal
// digit as its ASCII digit; nothing when another non-ASCII character is left.
std::optional<std::string> ascii_number(std::string_view raw) {
    std::string out;
    for (const char32_t c : decode(strip(raw))) {
        if (c < 0x80) out += static_cast<char>(c);
        else if (const int d = digit_value(c); d >= 0) out += static_cast<char>('0' + d);
        else return std::nullopt;
    }
    return out;
}

// Digits with single underscores between them; advances `i`.
bool digits(std::string_view s, std::size_t& i) {
    // The start is kept so that a leading underscore is refused. "1_000" is taken whole, "1__0"
    // stops after the 1, and "_1" takes nothing and gives false. Stopping early is not an error
    // here: callers compare i with the size to detect leftover text.
    const std::size_t start = i;
    while (i < s.size()) {
        if (s[i] >= '0' && s[i] <= '9') {
            ++i;
        } else if (s[i] == '_' && i > start && i + 1 < s.size() && s[i - 1] != '_' && s[i + 1] >= '0' &&
                   s[i + 1] <= '9') {
            ++i;
        } else {
            break;
        }
    }
    return i > start;
}

// An optional sign followed by digits up to the very end. Surrounding blanks are allowed, since
// ascii_number() trims them, so " +12 " is an integer while "12.0" and "" are not.
bool is_int(std::string_view raw) {
    const auto text = ascii_number(raw);
    if (!text) return false;
    const std::string_view s = *text;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    return digits(s, i) && i == s.size();
}

// Python's float() of `raw`, or nothing when it does not read.
std::optional<double> to_float(std::string_view raw) {
    const auto text = ascii_number(raw);
    if (!text) return std::nullopt;
    const std::string_view s = *text;
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const std::string word = lower_ascii(s.substr(i));
    if (word == "inf" || word == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
    if (word == "nan") return std::nan("");
    const std::size_t mant = i;
    const bool int_part = digits(s, i);
    bool frac_part = false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        frac_part = digits(s, i);
    }
    // One side of the point may be missing but not both: "5." and ".5" read, "." does not.
    if (!int_part && !frac_part) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits(s, i)) return std::nullopt;
    }
    // The whole grammar is checked before strtod, which would stop quietly at foreign text and
    // also take forms such as "0x10". Here the x leaves i short of the end and the text is
    // refused.
    if (i != s.size()) return std::nullopt;
    // strtod knows no underscores between digits, so they are dropped after the sign: "1_0.5e3" is
    // handed over as "10.5e3".
    std::string plain(s.substr(0, mant));
    for (const char c : s.substr(mant))
        if (c != '_') plain += c;
    return std::strtod(plain.c_str(), nullptr);
}

// Narrower than to_float(): an infinite or NaN result counts only when the cell is spelled "inf",
// "-inf" or "nan" in any case. "infinity" and "+inf" are therefore text, and so is "1e999", which
// overflows to infinity and would lose its digits if it were reformatted.
bool is_number(std::string_view s) {
    const auto v = to_float(s);
    if (!v) return false;
    if (std::isinf(*v) || std::isnan(*v)) {
        const std::string l = lower_ascii(s);
        return l == "inf" || l == "-inf" || l == "nan";
    }
    return true;
}

// Python's format(float(s), "g").
std::string format_g(std::string_view s) {
    const auto v = to_float(s);
    // Text comes back unchanged. A Float column can still hold "True" or "False", because Bool
    // ranks below Float.
    if (!v) return std::string(s);
    if (std::isnan(*v)) return "nan";
    if (std::isinf(*v)) return *v > 0 ? "inf" : "-inf";
    char buf[64];
    // "%g" keeps six significant digits and drops trailing zeros: "3.140" becomes "3.14" and
    // "1234567.5" becomes "1.23457e+06".
    std::snprintf(buf, sizeof buf, "%g", *v);
    return buf;
}

// Digits after the decimal point (or the exponent mark); -1 for integers and
// for text.
int after_point(std::string_view s) {
    if (!is_number(s) || is_int(s)) return -1;
    auto pos = s.rfind('.');
    // Without a point, the characters after the exponent mark count, so "1e+06" gives 3. "inf" and
    // "nan" have neither and end at -1 like integers.
    if (pos == std::string_view::npos) pos = lower_ascii(s).rfind('e');
    if (pos == std::string_view::npos) return -1;
    return static_cast<int>(code_points(s.substr(pos + 1)));
}

// ---- cells and columns ------------------------------------------------------------

enum class ColType { None = 0, Bool = 1, Int = 2, Float = 3, Text = 5 };

// The ColType values are a ranking, since text_table() takes the maximum over a column; a new type
// has to be numbered with that in mind. Integers are tested before numbers because is_number()
// accepts them too. An empty string is Text, whereas an absent cell is None and has no say.
ColType cell_type(const std::optional<std::string>& cell) {
    if (!cell) return ColType::None;
    if (*cell == "True" || *cell == "False") return ColType::Bool;
    if (is_int(*cell)) return ColType::Int;
    if (is_number(*cell)) return ColType::Float;
    return ColType::Text;
}

bool needs_escape(std::string_view s) {
    // Validity comes first, since the loop below decodes the text and decode() expects valid
    // UTF-8.
    if (!is_valid_utf8(s)) return true;
    // Covers the ASCII controls, DEL and the range U+0080 to U+009F. Newline and tab are among
    // them, as either would break the row.
    for (const char32_t c : decode(s))
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
    return false;
}

std::string safe_cell(const std::string& s) { return needs_escape(s) ? escape_control(s) : s; }

// None is the alignment of a table without data rows: it pads like Left but puts no colon in the
// pipe rule.
enum class Align { None, Left, Decimal };

// A horizontal rule: fill is repeated over the width of a column and sep stands between columns.
// The views refer to string literals in table_format(), so they stay valid for the whole run.
struct Line {
    std::string_view begin, fill, sep, end;
};
struct DataRow {
    std::string_view begin, sep, end;
};
// A line left absent is not drawn. The padding is the number of blanks on each side of a cell, so
// rules have to be wider than the cell by twice that number.
struct TableFormat {
    std::optional<Line> above, below_header, between_rows, below;
    DataRow row;
    std::size_t padding;
    bool pipe = false;  // header rule with alignment colons, no line above
};

// Names are compared exactly, case included, and any other name throws.
TableFormat table_format(std::string_view name) {
    if (name == "simple") return {std::nullopt, Line{"", "-", "  ", ""}, std::nullopt, std::nullopt, {"", "  ", ""}, 0};
    if (name == "rst")
        return {Line{"", "=", "  ", ""}, Line{"", "=", "  ", ""}, std::nullopt,
                Line{"", "=", "  ", ""}, {"", "  ", ""},          0};
    if (name == "grid")
        return {Line{"+", "-", "+", "+"}, Line{"+", "=", "+", "+"}, Line{"+", "-", "+", "+"},
                Line{"+", "-", "+", "+"}, {"|", "|", "|"},          1};
    if (name == "fancy_grid")
        return {Line{"╒", "═", "╤", "╕"}, Line{"╞", "═", "╪", "╡"}, Line{"├", "─", "┼", "┤"},
                Line{"╘", "═", "╧", "╛"}, {"│", "│", "│"},          1};
    if (name == "pipe") return {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"|", "|", "|"}, 1, true};
    if (name == "psql")
        return {Line{"+", "-", "+", "+"}, Line{"|", "-", "+", "|"}, std::nullopt,
                Line{"+", "-", "+", "+"}, {"|", "|", "|"},          1};
    throw ValueError("unknown table format: " + std::string(name));
}

// The count is of copies, not bytes: a box-drawing fill takes three bytes but one terminal column.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

std::string join_row(const DataRow& fmt, const std::vector<std::string>& cells) {
    std::string out(fmt.begin);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) out += fmt.sep;
        out += cells[i];
    }
    out += fmt.end;
    // Styles without a right border would otherwise end their lines in the blanks that pad the
    // last cell. rstrip() gives a view into the local string, so it is copied before that string
    // goes away.
    return std::string(rstrip(out));
}

std::string rule(const Line& line, const std::vector<std::size_t>& widths) {
    std::vector<std::string> cells;
    cells.reserve(widths.size());
    for (const std::size_t w : widths) cells.push_back(repeat(line.fill, w));
    // A rule is joined like a row whose cells are runs of fill, which puts its joints exactly
    // under the row separators.
    return join_row({line.begin, line.sep, line.end}, cells);
}

// The colon replaces one dash, so the width is kept: a left column of width 8 becomes a colon and
// 7 dashes. The subtraction can't wrap, because text_table() makes each column at least 2 wide
// before padding.
std::string pipe_rule(const std::vector<std::size_t>& widths, const std::vector<Align>& aligns) {
    std::string out = "|";
    for (std::size_t i = 0; i < widths.size(); ++i) {
        const std::size_t w = widths[i];
        if (i) out += '|';
        if (aligns[i] == Align::Decimal) out += repeat("-", w - 1) + ":";
        else if (aligns[i] == Align::Left) out += ":" + repeat("-", w - 1);
        else out += repeat("-", w);
    }
    return out + "|";
}

// Pads by terminal columns, not bytes. Text that is already wide enough is returned whole, never
// cut, and that test also keeps the subtraction from wrapping.
std::string pad_left(const std::string& s, std::size_t width) {
    const std::size_t w = display_width(s);
    return w >= width ? s : std::string(width - w, ' ') + s;
}
std::string pad_right(const std::string& s, std::size_t width) {
    const std::size_t w = display_width(s);
    return w >= width ? s : s + std::string(width - w, ' ');
}

}  // namespace

std::size_t display_width(std::string_view text) {
    std::size_t w = 0;
    for (const char32_t c : decode(text)) w += static_cast<std::size_t>(char_width(c));
    return w;
}

std::string text_table(const TableRows& rows_with_header, std::string_view tablefmt) {
    // Resolved before the test for no rows, so an unknown style throws even when there is nothing
    // to draw.
    const TableFormat fmt = table_format(tablefmt);
    if (rows_with_header.empty()) return {};
    // As many columns as the longest data row (the header's without data);
    // missing header names are empty on the left, surplus ones dropped.
    const std::size_t nrows = rows_with_header.size() - 1;
    std::size_t ncols = nrows ? 0 : rows_with_header[0].size();
    for (std::size_t r = 1; r <= nrows; ++r) ncols = std::max(ncols, rows_with_header[r].size());
    std::vector<std::string> header;
    const auto& names = rows_with_header[0];
    // With one name for three columns, two empty strings come first and the name stands over the
    // last column. The header ends up with exactly ncols entries, which the indexing below relies
    // on.
    if (names.size() < ncols) header.resize(ncols - names.size());
    for (std::size_t i = 0; i < names.size() && header.size() < ncols; ++i) header.push_back(safe_cell(names[i]));
    // Stored by column, because type, alignment and width are settled per column. A cell that a
    // short row lacks stays nullopt, so unlike an empty string it does not turn a number column
    // into text.
    std::vector<std::vector<std::optional<std::string>>> cols(ncols, std::vector<std::optional<std::string>>(nrows));
    for (std::size_t r = 0; r < nrows; ++r) {
        const auto& row = rows_with_header[r + 1];
        for (std::size_t c = 0; c < row.size() && c < ncols; ++c) cols[c][r] = safe_cell(row[c]);
    }
    if (tablefmt == "rst" && ncols > 0) {
        // An empty first-column cell would end an rst table early.
        if (strip(header[0]).empty()) header[0] = "..";
        for (auto& cell : cols[0])
            if (cell && strip(*cell).empty()) cell = "..";
    }

    std::vector<std::size_t> widths(ncols);
    std::vector<Align> aligns(ncols, nrows ? Align::Left : Align::None);
    std::vector<std::vector<std::string>> cells(nrows, std::vector<std::string>(ncols));
    for (std::size_t c = 0; c < ncols; ++c) {
        ColType type = ColType::Bool;
        // The highest ranked type wins: "1" and "2.5" make a Float column, and a single word makes
        // it Text.
        for (const auto& cell : cols[c]) type = std::max(type, cell_type(cell));
        std::vector<std::string> col(nrows);
        for (std::size_t r = 0; r < nrows; ++r) {
            if (!cols[c][r]) continue;
            // In a Float column the integers are reformatted too. Int columns keep their text, so
            // a long integer loses no digits to "%g".
            col[r] = type == ColType::Float ? format_g(*cols[c][r]) : *cols[c][r];
        }
        // Each column is at least two wider than its header: "Name" gives 6 even above shorter
        // cells.
        const std::size_t min_width = display_width(header[c]) + 2;
        std::size_t width = min_width;
        if (nrows && (type == ColType::Int || type == ColType::Float)) {
            aligns[c] = Align::Decimal;
            int most = -1;
            std::vector<int> decimals(nrows);
            for (std::size_t r = 0; r < nrows; ++r) most = std::max(most, decimals[r] = after_point(col[r]));
            // Trailing blanks stand in for missing decimals, so that right alignment lines up the
            // points. With "3.14" and "2", most is 2 and the integer has -1, so it gets 3 blanks:
            // one for the point and two for the digits. The difference is never negative, as most
            // is the maximum.
            for (std::size_t r = 0; r < nrows; ++r) col[r].append(static_cast<std::size_t>(most - decimals[r]), ' ');
        } else {
            // strip() gives a view into s itself, so the result is copied out before s is
            // replaced.
            for (auto& s : col) s = std::string(strip(s));
        }
        // Measured only now, since the added blanks and the trimming both change how wide a cell
        // is.
        for (const auto& s : col) width = std::max(width, display_width(s));
        for (std::size_t r = 0; r < nrows; ++r)
            cells[r][c] = aligns[c] == Align::Decimal ? pad_left(col[r], width) : pad_right(col[r], width);
        header[c] = aligns[c] == Align::Decimal ? pad_left(header[c], width) : pad_right(header[c], width);
        widths[c] = width;
    }

    const std::string pad(fmt.padding, ' ');
    std::vector<std::size_t> padded(widths);
    // Rules run under the padding as well: a column of width 6 with padding 1 needs 8 fill
    // characters.
    for (auto& w : padded) w += 2 * fmt.padding;
    // Takes the row by value, so the padding goes into a copy and the stored header and cells stay
    // as they are.
    const auto padded_cells = [&](std::vector<std::string> row) {
        for (auto& s : row) s = pad + s + pad;
        return row;
    };

    std::vector<std::string> lines;
    if (fmt.above) lines.push_back(rule(*fmt.above, padded));
    lines.push_back(join_row(fmt.row, padded_cells(header)));
    // The pipe style has its own branch because its rule depends on the alignments, which rule()
    // is not given.
    if (fmt.pipe) lines.push_back(pipe_rule(padded, aligns));
    else if (fmt.below_header) lines.push_back(rule(*fmt.below_header, padded));
    for (std::size_t r = 0; r < nrows; ++r) {
        lines.push_back(join_row(fmt.row, padded_cells(cells[r])));
        // Drawn between data rows only; the last one is followed by the closing line, if the style
        // has one.
        if (fmt.between_rows && r + 1 < nrows) lines.push_back(rule(*fmt.between_rows, padded));
    }
    if (fmt.below) lines.push_back(rule(*fmt.below, padded));

    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace qzbp
