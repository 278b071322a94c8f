#include "toolkit/version.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "toolkit/errors.hpp"
#include "toolkit/text.hpp"

namespace qzbp {

namespace {

struct SemVer {
    std::string_view major, minor, patch;
    std::vector<std::string_view> pre;
};

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_numeric_id(std::string_view s) { return is_digits(s) && (s.size() == 1 || s[0] != '0'); }

bool is_alnum_id(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto pos = s.find(sep, start);
        out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) return out;
        start = pos + 1;
    }
}

std::optional<SemVer> parse_semver(std::string_view s) {
    SemVer v;
    const auto plus = s.find('+');
    if (plus != std::string_view::npos) {
        for (auto id : split(s.substr(plus + 1), '.'))
            if (!is_alnum_id(id)) return std::nullopt;
        s = s.substr(0, plus);
    }
    const auto dash = s.find('-');
    if (dash != std::string_view::npos) {
        v.pre = split(s.substr(dash + 1), '.');
        for (auto id : v.pre)
            if (!is_alnum_id(id) || (is_digits(id) && !is_numeric_id(id))) return std::nullopt;
        s = s.substr(0, dash);
    }
    const auto core = split(s, '.');
    if (core.size() != 3) return std::nullopt;
    for (auto part : core)
        if (!is_numeric_id(part)) return std::nullopt;
    v.major = core[0];
    v.minor = core[1];
    v.patch = core[2];
    return v;
}

// Compares digit strings without leading zeros: -1, 0 or 1.
int cmp_digits(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int cmp_semver(const SemVer& a, const SemVer& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
        if (const int c = cmp_digits(x, y)) return c;
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const auto x = a.pre[i], y = b.pre[i];
        const bool nx = is_digits(x), ny = is_digits(y);
        int c;
        if (nx && ny) c = cmp_digits(x, y);
        else if (nx != ny) c = nx ? -1 : 1;  // numeric identifiers sort first
        else c = x < y ? -1 : x > y ? 1 : 0;
        if (c) return c;
    }
    return a.pre.size() == b.pre.size() ? 0 : a.pre.size() < b.pre.size() ? -1 : 1;
}

// A whole number as int() reads one: blanks around, an optional sign, digits
// with single underscores between them. Returns (negative, digits without
// leading zeros).
std::pair<bool, std::string> whole_number(std::string_view text) {
    const auto bad = [&] { throw ValueError(fmt::format("invalid literal for int() with base 10: '{}'", text)); };
    std::string_view s = trim(text);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    std::string digits;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_' && i > 0 && i + 1 < s.size() && s[i - 1] != '_' && s[i + 1] != '_') continue;
        if (s[i] < '0' || s[i] > '9') bad();
        digits += s[i];
    }
    if (digits.empty()) bad();
    const auto nz = digits.find_first_not_of('0');
    digits = nz == std::string::npos ? "0" : digits.substr(nz);
    if (digits == "0") neg = false;
    return {neg, digits};
}

int cmp_whole(const std::pair<bool, std::string>& a, const std::pair<bool, std::string>& b) {
    if (a.first != b.first) return a.first ? -1 : 1;
    const int c = cmp_digits(a.second, b.second);
    return a.first ? -c : c;
}

int cmp_dotted(std::string_view a, std::string_view b) {
    auto pa = split(trim(a), '.');
    auto pb = split(trim(b), '.');
    const auto n = std::max(pa.size(), pb.size());
    pa.resize(n, "0");
    pb.resize(n, "0");
    for (std::size_t i = 0; i < n; ++i)
        if (const int c = cmp_whole(whole_number(pa[i]), whole_number(pb[i]))) return c;
    return 0;
}

}  // namespace

int version_compare(std::string_view ver1, std::string_view ver2) {
    const auto a = parse_semver(ver1);
    const auto b = parse_semver(ver2);
    const int c = a && b ? cmp_semver(*a, *b) : cmp_dotted(ver1, ver2);
    return c == 0 ? 0 : c > 0 ? 1 : 2;
}

std::vector<std::string> version_sort(const std::vector<std::string>& versions, bool reverse) {
    std::vector<std::string> out = versions;
    const bool semver =
        std::any_of(out.begin(), out.end(), [](const std::string& v) { return v.find('-') != std::string::npos; });
    if (semver) {
        for (const auto& v : out)
            if (!parse_semver(v)) throw ValueError(fmt::format("{} is not valid SemVer string", v));
        std::stable_sort(out.begin(), out.end(), [&](const std::string& x, const std::string& y) {
            const int c = cmp_semver(*parse_semver(x), *parse_semver(y));
            return reverse ? c > 0 : c < 0;
        });
        return out;
    }
    const auto key = [](const std::string& v) {
        std::string k;
        for (auto part : split(v, '.')) {
            if (!k.empty()) k += '.';
            if (part.size() < 16) k.append(16 - part.size(), '0');
            k += part;
        }
        return k;
    };
    std::vector<std::pair<std::string, std::string>> keyed;
    for (auto& v : out) keyed.emplace_back(key(v), std::move(v));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [&](const auto& x, const auto& y) { return reverse ? x.first > y.first : x.first < y.first; });
    out.clear();
    for (auto& [k, v] : keyed) out.push_back(std::move(v));
    return out;
}

}  // namespace qzbp
