#include <gtest/gtest.h>

#include "toolkit/errors.hpp"
#include "toolkit/struct_base.hpp"
#include "toolkit/version.hpp"

namespace qzbp {
namespace {

TEST(VersionCompare, SemVerThenDottedFallback) {
    const struct {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"1.2.3", "1.2.3+build5", 0},
        {"1.2", "1.2.0.0", 0},
        {"1.1", "1.1.0", 0},
        {"1.10", "1.9", 1},
        {"1.0.0-beta", "1.0.0", 2},
        {"1.0.0-alpha", "1.0.0-alpha.1", 2},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", 2},
        {"1.0.0-beta.2", "1.0.0-beta.11", 2},
        {"1.0.0-rc.1", "1.0.0-beta.11", 1},
        {"10.0.0", "9.99.99", 1},
        {"1.0.9", "1.1.0", 2},
        {" 1.2 ", "1.2", 0},
        {"01.2.3", "1.2.3", 0},  // not SemVer (leading zero): compared as integers
        {"99999999999999999999999.1", "99999999999999999999998.9", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(version_compare(c.a, c.b), c.result) << c.a << " vs " << c.b;
        EXPECT_EQ(version_compare(c.b, c.a), c.result == 0 ? 0 : 3 - c.result) << c.b << " vs " << c.a;
    }
    EXPECT_THROW(version_compare("1.2.a", "1.2.0"), ValueError);
    EXPECT_THROW(version_compare("1..2", "1.2"), ValueError);
}

TEST(Version, Comparisons) {
    EXPECT_TRUE(Version("0.1.4") <= "0.1.4");
    EXPECT_TRUE(Version("0.1.4") >= "0.1.4");
    EXPECT_TRUE(Version("1.0.9") < "1.1.0");
    EXPECT_TRUE(Version("1.0.9") < Version("1.1.0"));
    EXPECT_TRUE(Version("1.1") == "1.1.0");
    EXPECT_FALSE(Version("1.1") != Version("1.1.0"));
    EXPECT_TRUE(Version("2.0.0") > Version("2.0.0-rc.1"));
}

TEST(VersionSort, OrdersStably) {
    EXPECT_EQ(version_sort({"1.10.0", "1.9.0", "1.9"}), (std::vector<std::string>{"1.9", "1.9.0", "1.10.0"}));
    EXPECT_EQ(version_sort({"1.10.0", "1.9.0", "1.9"}, true), (std::vector<std::string>{"1.10.0", "1.9.0", "1.9"}));
    EXPECT_EQ(version_sort({"1.0.0", "1.0.0-rc.1", "1.0.0+b", "0.9.0"}),
              (std::vector<std::string>{"0.9.0", "1.0.0-rc.1", "1.0.0", "1.0.0+b"}));
    // Equal keys keep their input order in either direction.
    EXPECT_EQ(version_sort({"1.0.0+b", "1.0.0-rc", "1.0.0+a"}, true),
              (std::vector<std::string>{"1.0.0+b", "1.0.0+a", "1.0.0-rc"}));
    EXPECT_THROW(version_sort({"1.0.0-rc", "1.0"}), ValueError);
}

TEST(StructBase, UnpacksExactSize) {
    const StructBase rec("ovis_head", "<B H I 3s", {"ver", "len", "id", "tag"});
    EXPECT_EQ(rec.size(), 10u);
    const Bytes data{0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 'a', 'b', 'c'};
    const DataObject v = rec.unpack(data);
    EXPECT_EQ(v.get_int("ver"), 1);
    EXPECT_EQ(v.get_int("len"), 0x1234);
    EXPECT_EQ(v.get_int("id"), 0x12345678);
    EXPECT_EQ(v.attr("tag").as_bytes(), to_bytes("abc"));
    EXPECT_EQ(rec.pack(v), data);
    try {
        rec.unpack(ByteView(data).first(9));
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "ovis_head: data size 9 mismatch! require 10.");
    }
    DataObject big;
    big.set("len", 0x10000);
    EXPECT_THROW(rec.pack(big), OverflowError);
    EXPECT_THROW(StructBase("x", "B Q", {"a", "b"}), ValueError);
    EXPECT_THROW(StructBase("x", "B H", {"a"}), ValueError);
}

}  // namespace
}  // namespace qzbp
