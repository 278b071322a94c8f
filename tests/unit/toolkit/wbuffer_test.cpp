#include <gtest/gtest.h>

#include <string>

#include "toolkit/errors.hpp"
#include "toolkit/rbuffer.hpp"
#include "toolkit/wbuffer.hpp"

namespace qzbp {
namespace {

struct StrCase {
    const char* name;
    std::string text;
    long long length;
    Bytes expected;
};

class WBufferWriteStr : public ::testing::TestWithParam<StrCase> {};

TEST_P(WBufferWriteStr, Layout) {
    WBuffer wb;
    wb.write_str(GetParam().text, GetParam().length);
    EXPECT_EQ(wb.data, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WBufferWriteStr,
    ::testing::Values(
        StrCase{"variable", "ab", -1, {'a', 'b', 0}}, StrCase{"padded", "ab", 4, {'a', 'b', 0, 0}},
        StrCase{"full_width_gets_terminator", "abcd", 4, {'a', 'b', 'c', 'd', 0}},
        StrCase{"cut_to_width", "abcdef", 4, {'a', 'b', 'c', 'd', 0}}, StrCase{"empty", "", -1, {0}},
        StrCase{"empty_width_zero", "", 0, {0}}, StrCase{"empty_padded", "", 2, {0, 0}},
        // widths count characters, not bytes
        StrCase{"utf8_width_in_chars", "\xE4\xB8\xAD\xE6\x96\x87x", 2, {0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87, 0}},
        StrCase{"utf8_padded", "\xE4\xB8\xAD", 3, {0xE4, 0xB8, 0xAD, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WBufferWriteStrMore, EmptyTextAfterZeroEndedField) {
    WBuffer wb;
    wb.write_str("ab", 4);
    wb.write_str("");
    EXPECT_EQ(wb.data, (Bytes{'a', 'b', 0, 0, 0}));
}

TEST(WBufferWriteStrMore, RejectsInvalidTextAndEncodings) {
    WBuffer wb;
    EXPECT_THROW(wb.write_str("\xFF"), ValueError);
    EXPECT_THROW(wb.write_str("a", -1, "gbk"), ValueError);
    EXPECT_TRUE(wb.data.empty());
}

TEST(WBufferWriteBinary, PadsButNeverCuts) {
    WBuffer wb;
    wb.write_binary(Bytes{1}, 3, 0xFF);
    EXPECT_EQ(wb.data, (Bytes{1, 0xFF, 0xFF}));
    wb.data.clear();
    wb.write_binary(Bytes{1, 2, 3}, 2);
    EXPECT_EQ(wb.data, (Bytes{1, 2, 3}));
    wb.data.clear();
    wb.write_binary(Bytes{}, 2);
    EXPECT_EQ(wb.data, (Bytes{0, 0}));
}

TEST(WBufferIntegers, LayoutsInBothOrders) {
    WBuffer le;
    le.write_uint16(258);
    le.write_int16(-2);
    le.write_uint32(0x01020304);
    le.write_int8(-128);
    le.write_int32(-1);
    EXPECT_EQ(le.data, (Bytes{0x02, 0x01, 0xFE, 0xFF, 4, 3, 2, 1, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}));
    WBuffer be(ByteOrder::big);
    be.write_uint16(258);
    be.write_uint32(0x01020304);
    EXPECT_EQ(be.data, (Bytes{0x01, 0x02, 1, 2, 3, 4}));
}

TEST(WBufferIntegers, OutOfRangeAppendsNothing) {
    const struct {
        void (WBuffer::*write)(std::int64_t);
        std::int64_t bad_low, bad_high;
    } cases[] = {
        {&WBuffer::write_uint8, -1, 256},         {&WBuffer::write_uint16, -1, 65536},
        {&WBuffer::write_uint32, -1, 4294967296}, {&WBuffer::write_int8, -129, 128},
        {&WBuffer::write_int16, -32769, 32768},   {&WBuffer::write_int32, -2147483649, 2147483648},
    };
    for (const auto& c : cases) {
        WBuffer wb;
        EXPECT_THROW((wb.*c.write)(c.bad_low), OverflowError);
        EXPECT_THROW((wb.*c.write)(c.bad_high), OverflowError);
        EXPECT_TRUE(wb.data.empty());
        (wb.*c.write)(c.bad_low + 1);
        (wb.*c.write)(c.bad_high - 1);
        EXPECT_FALSE(wb.data.empty());
    }
}

// What the builder writes the reader reads back.
TEST(WBufferRoundTrip, ThroughRBuffer) {
    WBuffer wb;
    wb.write_uint32(4000000000u);
    wb.write_int16(-300);
    wb.write_str("name", 8);
    wb.write_str("x");
    RBuffer rb(wb.data);
    EXPECT_EQ(rb.read_uint32(), 4000000000u);
    EXPECT_EQ(rb.read_int16(), -300);
    EXPECT_EQ(rb.read_str(8), "name");
    EXPECT_EQ(rb.read_str(), "x");
    EXPECT_TRUE(rb.empty());
}

}  // namespace
}  // namespace qzbp
