#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/frame_codec.hpp"
#include "protocol/payloads.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {
namespace {

const Bytes kSysinfoGet = hex_parse("55000a002a000000ffff7001f807");
const Bytes kSysinfoAnswer = hex_parse("55000e002b000000ffff720100000000ff00");

TEST(FrameCodec, SysinfoGetMatchesTheWorkedExample) {
    EXPECT_EQ(qz_pack_cmd(92, {}, false, false, 65535, 42, 0), kSysinfoGet);
    EXPECT_TRUE(qz_verify_checksum(kSysinfoGet));
    EXPECT_TRUE(qz_verify_checksum(kSysinfoAnswer));
    EXPECT_EQ(kSysinfoAnswer.size(), QZ_RESPOND_ACK_LEN);
    EXPECT_EQ(qz_pack_cmd(92, Bytes{0, 0, 0, 0}, true, false, 65535, 43), kSysinfoAnswer);
    EXPECT_TRUE(qz_cmd_payload_get(kSysinfoGet).empty());
    EXPECT_EQ(qz_cmd_payload_get(kSysinfoAnswer), Bytes(4, 0));
}

TEST(FrameCodec, HeaderFieldsAndLengthRelation) {
    const Bytes payload(300, 0xAB);
    const Bytes f = qz_pack_cmd(2055, payload, false, true, 7, 200, 1);
    ASSERT_EQ(f.size(), payload.size() + QZ_WRAP_LEN);
    const auto th = struct_trans_header().unpack(ByteView(f).first(QZ_TRANS_HEADER_LEN));
    EXPECT_EQ(th.magic(), QZ_TAG_VAL);
    EXPECT_EQ(th.ch_type(), 0);
    EXPECT_EQ(th.length() + 4u, f.size());
    EXPECT_EQ(th.sequence(), 200);
    EXPECT_EQ(th.flowctrl(), 1);
    const auto ch = struct_cmd_header().unpack(ByteView(f).subspan(8, 4));
    EXPECT_EQ(ch.flowid(), 7);
    EXPECT_EQ(ch.id(), 2055);
    EXPECT_FALSE(ch.isresp());
    EXPECT_TRUE(ch.isset());
    EXPECT_EQ(qz_cmd_payload_get(f), payload);
    EXPECT_TRUE(qz_verify_checksum(f));
}

TEST(FrameCodec, CommandFieldLimits) {
    const Bytes f = qz_pack_cmd(16383, {}, true, true);
    EXPECT_EQ(f[10], 0xFF);
    EXPECT_EQ(f[11], 0xFF);
    EXPECT_THROW(qz_pack_cmd(16384, {}), RangeError);
    EXPECT_THROW(qz_pack_cmd(-1, {}), RangeError);
    EXPECT_THROW(qz_pack_cmd(1, {}, false, false, 65536), RangeError);
    EXPECT_THROW(qz_pack_cmd(1, {}, false, false, 65535, 256), RangeError);
    EXPECT_THROW(qz_pack_cmd(1, {}, false, false, 65535, 0, 256), RangeError);
    EXPECT_NO_THROW(qz_pack_cmd(1, Bytes(QZ_MAX_PAYLOAD_LEN)));
    EXPECT_THROW(qz_pack_cmd(1, Bytes(QZ_MAX_PAYLOAD_LEN + 1)), RangeError);
    const Bytes largest = qz_pack_cmd(1, Bytes(QZ_MAX_PAYLOAD_LEN, 1));
    EXPECT_EQ(largest[2], 0xFF);
    EXPECT_EQ(largest[3], 0xFF);
    EXPECT_TRUE(qz_verify_checksum(largest));
}

TEST(FrameCodec, VerifyRejectsDamagedFrames) {
    const Bytes good = qz_pack_cmd(92, to_bytes("hello"), false, false, 65535, 9);
    ASSERT_TRUE(qz_verify_checksum(good));
    const struct {
        const char* what;
        void (*damage)(Bytes&);
    } cases[] = {
        {"length one too small, checksum fixed",
         [](Bytes& f) {
             f[2] -= 1;
             const auto c = qz_calc_chk_sum(ByteView(f).first(f.size() - 2));
             f[f.size() - 2] = c;
             f[f.size() - 1] = static_cast<std::uint8_t>(255 - c);
         }},
        {"complement changed", [](Bytes& f) { f.back() ^= 0x01; }},
        {"checksum and complement both changed consistently",
         [](Bytes& f) {
             f[f.size() - 2] += 1;
             f[f.size() - 1] -= 1;
         }},
        {"first byte not 0x55",
         [](Bytes& f) {
             f[0] = 0x56;
             f[f.size() - 2] += 1;
             f[f.size() - 1] -= 1;
         }},
        {"payload byte changed", [](Bytes& f) { f[13] ^= 0x20; }},
        {"truncated to the transport header", [](Bytes& f) { f.resize(7); }},
        {"empty", [](Bytes& f) { f.clear(); }},
    };
    for (const auto& c : cases) {
        Bytes f = good;
        c.damage(f);
        EXPECT_FALSE(qz_verify_checksum(f)) << c.what;
    }
}

TEST(FrameCodec, VerifyRejectsFramesShorterThanTheirHeaders) {
    // 8 bytes whose length field says 4 and whose trailer adds up: no kind
    // header, so it cannot be a frame.
    Bytes f{0x55, 0x00, 0x04, 0x00, 0x01, 0x00, 0, 0};
    const auto c = qz_calc_chk_sum(ByteView(f).first(6));
    f[6] = c;
    f[7] = static_cast<std::uint8_t>(255 - c);
    EXPECT_FALSE(qz_verify_checksum(f));
}

TEST(FrameCodec, ChecksumHelpers) {
    EXPECT_EQ(qz_calc_chk_sum(Bytes{}), 0);
    EXPECT_EQ(qz_calc_chk_sum(Bytes(1000, 0xFF)), (1000 * 255) % 256);
    Bytes odd(37);
    for (std::size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<std::uint8_t>(i * 7 + 3);
    unsigned sum = 0;
    for (auto b : odd) sum += b;
    EXPECT_EQ(qz_calc_chk_sum(odd), sum % 256);
    EXPECT_EQ(qz_chks(0xF8), (Bytes{0xF8, 0x07}));
    EXPECT_EQ(qz_chks(0), (Bytes{0x00, 0xFF}));
}

TEST(FrameCodec, FindHeaderAndPacketType) {
    const Bytes b{0x00, 0x55};
    EXPECT_EQ(qz_find_header(b, 2), -1);
    EXPECT_EQ(qz_find_header(b, 0), 1);
    EXPECT_EQ(qz_find_header(b, 1), 1);
    EXPECT_EQ(qz_find_header(Bytes{}, 0), -1);
    EXPECT_STREQ(str_packet_type(0), "CMD");
    EXPECT_STREQ(str_packet_type(1), "DATA");
    EXPECT_STREQ(str_packet_type(2), "EVENT");
    EXPECT_STREQ(str_packet_type(3), "UNKNOWN");
    EXPECT_STREQ(str_packet_type(-1), "UNKNOWN");
}

TEST(FrameCodec, DataFrames) {
    const Bytes data = to_bytes("data!");
    const Bytes f = qz_pack_data(data, 0x1234, 5, 1);
    EXPECT_EQ(f[1], QZ_TRANS_TYPE_DATA);
    const auto dh = struct_data_header().unpack(ByteView(f).subspan(8, 4));
    EXPECT_EQ(dh.flowid(), 0x1234);
    EXPECT_EQ(dh.length(), data.size());
    EXPECT_TRUE(qz_verify_checksum(f));

    Bytes prefixed{0, 0, 0};
    prefixed.insert(prefixed.end(), f.begin(), f.end());
    EXPECT_EQ(qz_unpack_data(prefixed), data);
    // No header byte at all: the input comes back unchanged.
    const Bytes junk{1, 2, 3};
    EXPECT_EQ(qz_unpack_data(junk), junk);
    // A header byte too close to the end: nothing to take.
    EXPECT_TRUE(qz_unpack_data(Bytes{0x55, 1, 2}).empty());
}

TEST(FrameCodec, HeaderPacks) {
    EXPECT_EQ(struct_trans_header::pack(1, 2, 10, 3, 1), (Bytes{0x55, 0x12, 10, 0, 3, 1, 0, 0}));
    EXPECT_EQ(struct_trans_header::pack(0, 0x13), (Bytes{0x55, 0x03, 0, 0, 0, 0, 0, 0}));
    EXPECT_THROW(struct_trans_header::pack(16), RangeError);
    EXPECT_EQ(struct_cmd_header::pack(65535, 92), (Bytes{0xFF, 0xFF, 0x70, 0x01}));
    EXPECT_EQ(struct_cmd_header::pack(1, 92, true, true), (Bytes{0x01, 0x00, 0x73, 0x01}));
    EXPECT_EQ(struct_data_header::pack(5), (Bytes{0xFF, 0xFF, 5, 0}));
    EXPECT_EQ(struct_event_header::pack(3072, 144), (Bytes{0x00, 0x0C, 144, 0}));
    EXPECT_EQ(struct_trans_header().size(), QZ_TRANS_HEADER_LEN);
    EXPECT_EQ(struct_cmd_header().size(), QZ_CMD_HEADER_LEN);
    EXPECT_EQ(struct_data_header().size(), QZ_DATA_HEADER_LEN);
    EXPECT_EQ(struct_event_header().size(), QZ_EVENT_HEADER_LEN);
}

TEST(FrameCodec, HexdumpLayout) {
    const std::string d = qz_hexdump(to_bytes("AT+OK\r\n"), "    ");
    EXPECT_EQ(d, "    00000000  41 54 2b 4f 4b 0d 0a                              |AT+OK..|\n");
    const std::string two = qz_hexdump(Bytes(17, 0x41));
    EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 2);
    EXPECT_NE(two.find("00000010  41 "), std::string::npos);
    EXPECT_TRUE(qz_hexdump(Bytes{}).empty());
}

}  // namespace
}  // namespace qzbp
