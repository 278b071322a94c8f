/*
 * Checks how a mistyped name is matched to known ones. An edit distance that ignores case measures
 * how far two words are apart, and the suggestion list combines it with matches on a beginning or
 * a part of a name, best first. Both are plain functions tested from tables.
 */
#include <gtest/gtest.h>

#include "cli/nearest_names.hpp"

namespace qzbp {
namespace {

// A swap of neighbours costs 1, so gte_sn is 1 from get_sn. A swapped pair is not edited again: ca
// to abc costs 3, not the 2 of swapping and then inserting b between.
TEST(EditDistance, CountsInsertionsDeletionsSubstitutionsAndSwaps) {
    const struct {
        const char* a;
        const char* b;
        size_t d;
    } cases[] = {
        {"", "", 0},
        {"abc", "", 3},
        {"", "abc", 3},
        {"get_sn", "get_sn", 0},
        {"getsn", "get_sn", 1},
        {"get_sn", "set_sn", 1},
        {"gte_sn", "get_sn", 1},
        {"GET_SN", "get_sn", 0},
        {"login", "logout", 3},
        {"ca", "abc", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(edit_distance(c.a, c.b), c.d) << c.a << " / " << c.b;
        // The distance must not depend on which word comes first.
        EXPECT_EQ(edit_distance(c.b, c.a), c.d) << c.b << " / " << c.a;
    }
}

TEST(NearestNames, SuggestsWhatTheUserMostLikelyMeant) {
    const std::vector<std::string> names = {"get_sn",   "set_sn",        "get_stack", "get_sysinfo",  "login",
                                            "logout",   "is_login",      "firmware",  "firmware_key", "firmware_clear",
                                            "discover", "discover_udpm", "restart"};
    const struct {
        const char* typed;
        std::vector<std::string> expected;
    } cases[] = {
        {"getsn", {"get_sn", "set_sn"}},  // a letter left out, then a letter off
        {"get-sn", {"get_sn", "set_sn"}},
        {"GETSN", {"get_sn", "set_sn"}},
        {"firm", {"firmware", "firmware_key", "firmware_clear"}},  // a beginning: the shortest first
        {"logni", {"login"}},                                      // letters swapped
        {"discovr", {"discover"}},
        {"discover_", {"discover", "discover_udpm"}},  // one edit away comes first
        {"udpm", {"discover_udpm"}},                   // a part of the name
        {"restrat", {"restart"}},
        {"xyzzy", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(nearest_names(c.typed, names), c.expected) << c.typed;
    // The third argument caps the list after ranking, so the best match remains.
    EXPECT_EQ(nearest_names("firm", names, 1), std::vector<std::string>{"firmware"});
}

}  // namespace
}  // namespace qzbp
