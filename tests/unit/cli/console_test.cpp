// The console's word splitting, against what a POSIX shell makes of a line.
#include <gtest/gtest.h>

#include "cli/subcmd_console.hpp"

namespace qzbp {
namespace {

using Words = std::vector<std::string>;

// Quoted and bare pieces that touch form one word, so a'b c'd gives "ab cd". An empty pair of
// quotes makes an empty word, while blanks alone make none.
TEST(ShellSplit, WordsAsAShellMakesThem) {
    const struct {
        const char* line;
        Words words;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"get_sn --devices d.json", {"get_sn", "--devices", "d.json"}},
        {"  a   b  ", {"a", "b"}},
        {"--mac '0a 22 33 44 55 ee'", {"--mac", "0a 22 33 44 55 ee"}},
        {"--mac \"0a 22\"", {"--mac", "0a 22"}},
        {"a'b c'd", {"ab cd"}},
        {"''", {""}},
        {"\"\"", {""}},
        {"a\\ b", {"a b"}},
        {"\\'", {"'"}},
        {"'a\\b'", {"a\\b"}},                    // no escapes inside single quotes
        {"\"a\\\"b\\\\c\\d\"", {"a\"b\\c\\d"}},  // only \" \\ \$ \` escape inside double quotes
        {"\"it's\"", {"it's"}},
        {"'say \"hi\"'", {"say \"hi\""}},
        {"登录 --login 密码", {"登录", "--login", "密码"}},
    };
    for (const auto& c : cases) {
        const auto words = shell_split(c.line);
        // Stops the test here, because the next line dereferences the result.
        ASSERT_TRUE(words.has_value()) << c.line;
        EXPECT_EQ(*words, c.words) << c.line;
    }
}

// A line that ends too early gives no value, not a partial word list. In "a\" the backslash takes
// the closing quote, and in 'b" c the double quote is plain text inside the open single quote.
TEST(ShellSplit, UnclosedQuotationsAndLoneBackslashCannotBeSplit) {
    for (const char* line : {"get_sn \"--devices", "'abc", "a 'b\" c", "\"a\\\"", "abc\\"})
        EXPECT_FALSE(shell_split(line).has_value()) << line;
}

}  // namespace
}  // namespace qzbp
