/*
 * Checks that shortened long options are completed before the command line is parsed. A prefix is
 * matched against one table of names; the expansion uses the global table up to the subcommand and
 * that subcommand's own table after it. To find that border it must know which options take a
 * value, since a value may look like an option or a subcommand.
 */
#include <gtest/gtest.h>

#include "cli/option_prefix.hpp"

namespace qzbp {
namespace {

// The first list holds the known names, the second those that take a value; --help and --version
// are absent from the second, so the word after them is not skipped.
const OptionTable kTop{
    {"--help", "--version", "--config", "--logc", "--logc_level", "--keep_alive", "--keep_alive_interval",
     "--ack_timeout_ms", "--mtu", "--mfu"},
    {"--config", "--logc", "--logc_level", "--keep_alive", "--keep_alive_interval", "--ack_timeout_ms", "--mtu",
     "--mfu"},
};
const OptionTable kSub{{"--help", "--devices", "--mac", "--id", "--append"}, {"--devices", "--mac", "--id"}};

// A null result tells the expansion that the word is no subcommand.
const OptionTable* sub_lookup(const std::string& name) { return name == "get_sn" ? &kSub : nullptr; }

TEST(MatchLongOption, ExactPrefixUnknownAndAmbiguous) {
    const struct {
        const char* typed;
        const char* full;
    } cases[] = {
        {"--ack", "--ack_timeout_ms"},
        {"--mtu", "--mtu"},
        {"--keep_alive", "--keep_alive"},  // exact wins over being a prefix of --keep_alive_interval
        {"--keep_alive_i", "--keep_alive_interval"},
        {"--logc", "--logc"},
        {"--logc_", "--logc_level"},
        {"--nothing", ""},
        {"--mtux", ""},
    };
    // An empty result means no match; the caller can then leave the word as typed.
    for (const auto& c : cases) EXPECT_EQ(match_long_option(c.typed, kTop.long_names), c.full) << c.typed;
}

TEST(MatchLongOption, AmbiguousPrefixNamesEveryCandidate) {
    try {
        match_long_option("--m", kTop.long_names);
        FAIL() << "no error";
    } catch (const AmbiguousOptionError& e) {
        // The candidates appear in table order, not sorted.
        EXPECT_STREQ(e.what(), "ambiguous option: --m could match --mtu, --mfu");
    }
    // --keep_alive is itself a prefix of --keep_alive_interval, but that does not settle a shorter
    // word that fits both.
    EXPECT_THROW(match_long_option("--keep", kTop.long_names), AmbiguousOptionError);
}

TEST(ExpandOptionPrefixes, EachSectionUsesItsOwnParser) {
    using V = std::vector<std::string>;
    const struct {
        V in;
        V out;
    } cases[] = {
        {{"--ack", "3000"}, {"--ack_timeout_ms", "3000"}},
        {{"--ack=3000", "get_sn", "--dev", "d.json"}, {"--ack_timeout_ms=3000", "get_sn", "--devices", "d.json"}},
        // values are never expanded, even when they look like options
        {{"--conf", "--mt", "get_sn"}, {"--config", "--mt", "get_sn"}},
        // a global option after the subcommand is not a subcommand option: left for the parser to reject
        {{"get_sn", "--mt", "5"}, {"get_sn", "--mt", "5"}},
        // negative numbers are values
        {{"get_sn", "--id", "-1", "--ap"}, {"get_sn", "--id", "-1", "--append"}},
        // after "--" nothing is touched
        {{"get_sn", "--", "--ap"}, {"get_sn", "--", "--ap"}},
        // an unknown word ends the expansion
        {{"nosuch", "--dev", "x"}, {"nosuch", "--dev", "x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_option_prefixes(c.in, kTop, sub_lookup), c.out);
}

TEST(ExpandOptionPrefixes, SubcommandPositionSkipsValues) {
    // The first get_sn is the value of --mtu, so the subcommand is at index 2. With --mtu=5 the
    // value is in the same word and nothing is skipped.
    EXPECT_EQ(find_subcommand_index({"--mtu", "get_sn", "get_sn"}, kTop, sub_lookup), 2);
    EXPECT_EQ(find_subcommand_index({"--mtu=5", "get_sn"}, kTop, sub_lookup), 1);
    EXPECT_EQ(find_subcommand_index({"--mtu", "5"}, kTop, sub_lookup), -1);
    EXPECT_EQ(find_subcommand_index({"other"}, kTop, sub_lookup), -1);
}

}  // namespace
}  // namespace qzbp
