#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/bytes.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/text.hpp"
#include "toolkit/url_mask.hpp"

namespace qzbp {
namespace {

TEST(ReprDouble, ShortestRoundTripWithFractionOrExponent) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {123.456, "123.456"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {1024.0, "1024.0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(repr_double(c.value), c.text) << c.text;
}

TEST(Hex, RoundTripAndErrors) {
    EXPECT_EQ(hex_str(Bytes{0x01, 0xAB}), "01ab");
    EXPECT_EQ(hex_parse("01AB"), (Bytes{0x01, 0xAB}));
    EXPECT_THROW(hex_parse("abc"), ValueError);
    EXPECT_THROW(hex_parse("zz"), ValueError);
}

TEST(Utf8, Validation) {
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("\xe4\xb8\xad\xe6\x96\x87"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xe4\xb8"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}

TEST(EscapeControl, ControlCharactersEscapedTextKept) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"gateway-01", "gateway-01"},
        {"two\nlines\r", "two\\nlines\\r"},
        {"\x1b[2J\x1b]0;title\x07", "\\u001b[2J\\u001b]0;title\\u0007"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"del\x7f", "del\\u007f"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\u009b31m"},                    // CSI as a UTF-8 C1 character
        {"raw \x9b byte", "raw \\x9b byte"},  // not UTF-8
        {"back\\slash", "back\\\\slash"},
        {"\xe4\xbd\xa0\xe5\xa5\xbd \"quoted\"", "\xe4\xbd\xa0\xe5\xa5\xbd \"quoted\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escape_control(in), out) << in;
}

TEST(MaskUrlPassword, OnlyThePasswordOfUserInformationIsHidden) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"http://user:pw@proxy.local:3128", "http://user:******@proxy.local:3128"},
        {"https://u:p%40ss@h/path?q=a:b@c", "https://u:******@h/path?q=a:b@c"},
        {"socks5://a:b:c@h", "socks5://a:******@h"},
        {"open http://x:y@h failed; retry https://x:z@k/", "open http://x:******@h failed; retry https://x:******@k/"},
        {"http://user@proxy:3128", "http://user@proxy:3128"},
        {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
        {"no url here: user:pw@host", "no url here: user:pw@host"},
        {"", ""},
        {"http://", "http://"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mask_url_password(in), out) << in;
    EXPECT_EQ(mask_url_password("http://u:p@h", "***"), "http://u:***@h");
}

TEST(Interrupt, IsNotAnException) {
    request_interrupt();
    bool absorbed = false;
    bool passed = false;
    try {
        try {
            check_interrupt();
        } catch (const std::exception&) {
            absorbed = true;
        }
    } catch (const Interrupted&) {
        passed = true;
    }
    clear_interrupt();
    EXPECT_FALSE(absorbed);
    EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace qzbp
