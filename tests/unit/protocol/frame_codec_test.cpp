#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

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

TEST(FrameCodec, EventFrameLayout) {
    // SET_ORV_FLOW_NODE (3074) with status 0, sequence 9.
    const Bytes f = qz_pack_event(3074, Bytes{0, 0, 0, 0}, 9);
    const Bytes head{0x55, 0x02, 0x0E, 0x00, 0x09, 0x00, 0x00, 0x00, 0x02, 0x0C, 0x04, 0x00, 0, 0, 0, 0};
    ASSERT_EQ(f.size(), 18u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), f.begin()));
    EXPECT_TRUE(qz_verify_checksum(f));
    EXPECT_THROW(qz_pack_event(65536, {}), RangeError);
    EXPECT_THROW(qz_pack_event(1, {}, 256), RangeError);
}

TEST(FrameCodec, HeaderDecodeByKind) {
    struct Case {
        const char* what;
        Bytes frame;
        int kind, id;
        std::uint16_t flowid, kind_length;
        bool isresp, isset;
    };
    const Case cases[] = {
        {"request", qz_pack_cmd(92, {}, false, false, 65535, 42), QZ_TRANS_TYPE_CMD, 92, 65535, 0, false, false},
        {"answer to a SET", qz_pack_cmd(16383, Bytes{0, 0, 0, 0}, true, true, 7, 3), QZ_TRANS_TYPE_CMD, 16383, 7, 0,
         true, true},
        {"data", qz_pack_data(Bytes{1, 2, 3}, 12), QZ_TRANS_TYPE_DATA, 0, 12, 3, false, false},
        {"event", qz_pack_event(3072, Bytes(5, 0), 1), QZ_TRANS_TYPE_EVENT, 3072, 0, 5, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto h = qz_header_decode(c.frame);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->magic, QZ_TAG_VAL);
        EXPECT_EQ(h->kind, c.kind);
        EXPECT_EQ(h->total(), c.frame.size());
        EXPECT_EQ(qz_frame_size(c.frame), c.frame.size());
        EXPECT_TRUE(h->has_kind_header);
        EXPECT_EQ(h->id, c.id);
        EXPECT_EQ(h->flowid, c.flowid);
        EXPECT_EQ(h->kind_length, c.kind_length);
        EXPECT_EQ(h->isresp, c.isresp);
        EXPECT_EQ(h->isset, c.isset);
    }
    const Bytes ack{0x55, 0x00, 0x0E, 0x00, 0x2B, 0x00, 0x00, 0x00, 0xFF,
                    0xFF, 0x72, 0x01, 0xFB, 0xFF, 0xFF, 0xFF, 0,    0};
    EXPECT_EQ(qz_frame_status(ack), -5);
    EXPECT_EQ(qz_header_decode(ack)->seq, 0x2B);
    EXPECT_TRUE(qz_header_decode(ack)->is_cmd());
    // An answer read as an event: its flow id shows as the id.
    EXPECT_EQ(qz_header_decode(ack, QZ_TRANS_TYPE_EVENT)->id, 65535);
    // Short input: the transport header alone, or nothing.
    const auto bare = qz_header_decode(ByteView(ack).first(8));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->has_kind_header);
    EXPECT_FALSE(qz_header_decode(ByteView(ack).first(7)));
    EXPECT_FALSE(qz_frame_size(ByteView(ack).first(3)));
    EXPECT_FALSE(qz_frame_status(ByteView(ack).first(17)));
}

TEST(Payloads, RequestsReadBack) {
    const Bytes data{1, 2, 3, 4};
    // The decoded records view the payload they were read from.
    const Bytes fw_payload = struct_firmware::pack(3, 1000, 512, 4, data);
    const auto fw = struct_firmware::unpack_request(fw_payload);
    EXPECT_EQ(fw.total, 1000u);
    EXPECT_EQ(fw.offset, 512u);
    EXPECT_EQ(fw.id, 3);
    EXPECT_EQ(Bytes(fw.data.begin(), fw.data.end()), data);

    const struct_data_seg seg("CHIP_KEY");
    const Bytes key_payload = seg.pack(10, 0, 2, Bytes{0xAA, 0xBB});
    const auto key = seg.unpack_request(key_payload);
    EXPECT_EQ(key.total, 10u);
    EXPECT_EQ(Bytes(key.data.begin(), key.data.end()), (Bytes{0xAA, 0xBB}));

    const Bytes piece_payload = struct_req_orv_flow_json_frame::pack(20, 8, to_bytes("{}"));
    const auto piece = struct_req_orv_flow_json_frame::unpack_request(piece_payload);
    EXPECT_EQ(piece.total, 20u);
    EXPECT_EQ(piece.offset, 8u);
    EXPECT_EQ(std::string(piece.json.begin(), piece.json.end()), "{}");

    const auto node = struct_node_set_q::unpack_request(struct_node_set_q::pack(to_bytes("n1"), to_bytes("{\"a\":1}")));
    EXPECT_EQ(node.target, "n1");
    EXPECT_EQ(node.json, "{\"a\":1}");
    EXPECT_EQ(struct_node_get_q::unpack_target(struct_node_get_q::pack(to_bytes("debug1"))), "debug1");
}

TEST(Payloads, RequestsOfTheWrongSizeFail) {
    struct Case {
        const char* what;
        std::function<void()> unpack;
        const char* text;
    };
    Bytes fw = struct_firmware::pack(3, 1000, 512, 4, Bytes{1, 2, 3, 4});
    fw.pop_back();
    const Case cases[] = {
        {"firmware one byte short", [&] { struct_firmware::unpack_request(fw); },
         "firmware: data size 15 mismatch! require 16."},
        {"firmware head cut", [] { struct_firmware::unpack_request(Bytes(5, 0)); },
         "firmware: data size 5 mismatch! require 12."},
        {"key segment", [] { struct_data_seg("FIRMWARE_KEY").unpack_request(Bytes(13, 0)); },
         "FIRMWARE_KEY: data size 13 mismatch! require 12."},
        {"json piece", [] { struct_req_orv_flow_json_frame::unpack_request(Bytes(11, 0)); },
         "resq_orv_flow_json_frame: data size 11 mismatch! require 12."},
        {"node get", [] { struct_node_get_q::unpack_target(Bytes(31, 0)); },
         "node_q: data size 31 mismatch! require 32."},
        {"node set without json", [] { struct_node_set_q::unpack_request(Bytes(32, 0)); },
         "node_q: data size 32 mismatch! require 33."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.unpack();
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

}  // namespace
}  // namespace qzbp
