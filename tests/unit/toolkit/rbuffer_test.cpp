#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "toolkit/errors.hpp"
#include "toolkit/rbuffer.hpp"

namespace qzbp {
namespace {

std::optional<Bytes> some(Bytes b) { return b; }
Bytes rest(const RBuffer& rb) { return Bytes(rb.peek().begin(), rb.peek().end()); }

TEST(RBufferTypedReads, LittleEndianDefault) {
    RBuffer rb(Bytes{0x01, 0x02, 0x03});
    EXPECT_EQ(rb.read_uint16(), 513);
    EXPECT_EQ(rb.read_uint16(), std::nullopt);
    EXPECT_EQ(rest(rb), Bytes{0x03});
}

TEST(RBufferTypedReads, SignedAndUnsignedWidths) {
    EXPECT_EQ(RBuffer(Bytes{0xFF}).read_int8(), -1);
    EXPECT_EQ(RBuffer(Bytes{0xFF}).read_uint8(), 255);
    EXPECT_EQ(RBuffer(Bytes{0xFE, 0xFF}).read_int16(), -2);
    EXPECT_EQ(RBuffer(Bytes{0xFF, 0xFF, 0xFF, 0xFF}).read_int32(), -1);
    EXPECT_EQ(RBuffer(Bytes{0xFF, 0xFF, 0xFF, 0xFF}).read_uint32(), 4294967295u);
    EXPECT_EQ(RBuffer(Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}).read_int64(), INT64_MIN);
    EXPECT_EQ(RBuffer(Bytes{1, 2, 3, 4, 5, 6, 7, 8}).read_uint64(), 0x0807060504030201ull);
}

TEST(RBufferTypedReads, BigEndianAccepted) {
    RBuffer rb(Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, parse_byte_order("big"));
    EXPECT_EQ(rb.read_uint16(), 0x0102);
    EXPECT_EQ(rb.read_uint32(), 0x03040506u);
    EXPECT_EQ(rb.read_uint16(), std::nullopt);
    EXPECT_EQ(rb.size(), 1u);
    EXPECT_THROW(parse_byte_order("middle"), ValueError);
}

TEST(RBufferTypedReads, ShortDataRemovesNothing) {
    const Bytes seven{1, 2, 3, 4, 5, 6, 7};
    RBuffer rb(seven);
    EXPECT_EQ(rb.read_uint64(), std::nullopt);
    EXPECT_EQ(rb.read_int64(), std::nullopt);
    EXPECT_EQ(rest(rb), seven);
    RBuffer empty;
    EXPECT_EQ(empty.read_uint8(), std::nullopt);
    EXPECT_EQ(empty.read_int8(), std::nullopt);
}

TEST(RBufferRawReads, NullAndShortRules) {
    RBuffer empty;
    EXPECT_EQ(empty.read(0), std::nullopt);
    EXPECT_EQ(empty.read(5), std::nullopt);
    EXPECT_EQ(empty.read_all(), std::nullopt);
    EXPECT_EQ(empty.read_len(0), some({}));  // zero bytes are always held

    RBuffer rb(Bytes{1, 2, 3});
    EXPECT_EQ(rb.read(0), some({}));
    EXPECT_EQ(rb.size(), 3u);
    EXPECT_EQ(rb.read_len(10), std::nullopt);
    EXPECT_EQ(rb.size(), 3u);
    EXPECT_EQ(rb.read(10), some({1, 2, 3}));
    EXPECT_TRUE(rb.empty());
    EXPECT_EQ(rb.read(1), std::nullopt);
}

TEST(RBufferRawReads, FifoAcrossPushesAndClear) {
    RBuffer rb;
    rb.push(Bytes{1, 2});
    rb.push(std::string_view("\x03\x04", 2));
    EXPECT_EQ(rb.read_len(3), some({1, 2, 3}));
    rb.push(Bytes{5});
    EXPECT_EQ(rb.read_all(), some({4, 5}));
    EXPECT_EQ(rb.read_all(), std::nullopt);
    rb.push(Bytes{9, 9});
    rb.clear();
    EXPECT_EQ(rb.size(), 0u);
    EXPECT_EQ(rb.read(1), std::nullopt);
}

TEST(RBufferRawReads, PeekDiscardAndSelfPush) {
    RBuffer rb(Bytes{1, 2, 3, 4});
    rb.discard(1);
    EXPECT_EQ(rest(rb), (Bytes{2, 3, 4}));
    rb.push(rb.peek());  // a view of our own bytes must survive reallocation
    EXPECT_EQ(rest(rb), (Bytes{2, 3, 4, 2, 3, 4}));
    rb.discard(100);
    EXPECT_TRUE(rb.empty());
}

// Many small reads interleaved with pushes keep the order and never lose a
// byte while the consumed prefix is compacted away.
TEST(RBufferRawReads, InterleavedSmallReadsKeepOrder) {
    RBuffer rb;
    std::uint32_t next_in = 0, next_out = 0;
    for (int round = 0; round < 2000; ++round) {
        for (int k = 0; k < 3; ++k) {
            Bytes piece(4);
            for (auto& b : piece) b = static_cast<std::uint8_t>(next_in++);
            rb.push(piece);
        }
        for (int k = 0; k < 2 + round % 3; ++k) {
            const auto v = rb.read_uint8();
            if (!v) break;
            ASSERT_EQ(*v, static_cast<std::uint8_t>(next_out++));
        }
        ASSERT_EQ(rb.size(), next_in - next_out);
    }
}

struct StrCase {
    const char* name;
    Bytes input;
    long long length;
    std::optional<std::string> result;
    Bytes left;
};

// Named in test output instead of dumped as raw bytes.
void PrintTo(const StrCase& c, std::ostream* os) { *os << c.name; }

class RBufferReadStr : public ::testing::TestWithParam<StrCase> {};

TEST_P(RBufferReadStr, Case) {
    const auto& c = GetParam();
    RBuffer rb(c.input);
    EXPECT_EQ(rb.read_str(c.length), c.result);
    EXPECT_EQ(rest(rb), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RBufferReadStr,
    ::testing::Values(
        StrCase{"leading_zeros_skipped", {0, 0, 'a', 'b', 'c', 0, 'd', 'e', 'f'}, -1, "abc", {'d', 'e', 'f'}},
        StrCase{"no_terminator_waits", {'d', 'e', 'f'}, -1, std::nullopt, {'d', 'e', 'f'}},
        StrCase{"fixed_width_trailing_zeros", {0, 'a', 'b', 0, 0, 'x'}, 4, "ab", {'x'}},
        StrCase{"fixed_width_inner_zero_kept", {'a', 0, 'b', 0, 'z'}, 4, std::string("a\0b", 3), {'z'}},
        StrCase{"fixed_width_short_keeps_rest_but_not_zeros", {0, 0, 'a', 'b'}, 3, std::nullopt, {'a', 'b'}},
        StrCase{"width_zero_is_null", {0, 'a'}, 0, std::nullopt, {'a'}},
        StrCase{"only_zeros_all_skipped", {0, 0, 0}, -1, std::nullopt, {}}, StrCase{"empty", {}, -1, std::nullopt, {}},
        StrCase{"utf8_text", {0xE4, 0xB8, 0xAD, 0}, -1, "\xE4\xB8\xAD", {}},
        StrCase{"exact_width_no_terminator", {'a', 'b'}, 2, "ab", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RBufferReadStrErrors, InvalidUtf8ThrowsAfterRemoval) {
    RBuffer rb(Bytes{0xFF, 0xFE, 0, 'o', 'k', 0});
    EXPECT_THROW(rb.read_str(), DecodeError);
    EXPECT_EQ(rb.read_str(), "ok");
}

TEST(RBufferReadStrErrors, OnlyUtf8Encoding) {
    RBuffer rb(Bytes{'a', 0});
    EXPECT_EQ(rb.read_str(-1, "UTF-8"), "a");
    rb.push(Bytes{'b', 0});
    EXPECT_THROW(rb.read_str(-1, "latin1"), ValueError);
    EXPECT_EQ(rb.size(), 2u);
}

}  // namespace
}  // namespace qzbp
