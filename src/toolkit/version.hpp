#pragma once
// Version texts and their ordering: Semantic Versioning 2.0.0 precedence when
// both texts are SemVer, otherwise dotted integers padded with zeros
// ("1.1" == "1.1.0", "1.10" > "1.9"). A dotted component that is not a whole
// number throws ValueError.
#include <string>
#include <string_view>
#include <vector>

namespace qzbp {

// 0 when equal, 1 when ver1 is greater, 2 when ver1 is less.
int version_compare(std::string_view ver1, std::string_view ver2);

// Ascending (descending with `reverse`), stable in both directions. When any
// text holds "-", every text must be SemVer (ValueError otherwise) and the
// order is SemVer precedence; else the key is each dotted component
// left-padded with "0" to 16 characters, compared as text.
std::vector<std::string> version_sort(const std::vector<std::string>& versions, bool reverse = false);

class Version {
public:
    explicit Version(std::string text) : version(std::move(text)) {}
    std::string version;

    friend bool operator==(const Version& a, std::string_view b) { return version_compare(a.version, b) == 0; }
    friend bool operator!=(const Version& a, std::string_view b) { return version_compare(a.version, b) != 0; }
    friend bool operator>(const Version& a, std::string_view b) { return version_compare(a.version, b) == 1; }
    friend bool operator<(const Version& a, std::string_view b) { return version_compare(a.version, b) == 2; }
    friend bool operator>=(const Version& a, std::string_view b) { return version_compare(a.version, b) != 2; }
    friend bool operator<=(const Version& a, std::string_view b) { return version_compare(a.version, b) != 1; }

    friend bool operator==(const Version& a, const Version& b) { return a == std::string_view(b.version); }
    friend bool operator!=(const Version& a, const Version& b) { return a != std::string_view(b.version); }
    friend bool operator>(const Version& a, const Version& b) { return a > std::string_view(b.version); }
    friend bool operator<(const Version& a, const Version& b) { return a < std::string_view(b.version); }
    friend bool operator>=(const Version& a, const Version& b) { return a >= std::string_view(b.version); }
    friend bool operator<=(const Version& a, const Version& b) { return a <= std::string_view(b.version); }
};

inline std::string to_text(const Version& v) { return v.version; }

}  // namespace qzbp
