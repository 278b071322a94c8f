/*
 * Checks how payload records turn bytes into named fields and back, apart from any frame around
 * them. Unpacking first compares the data size with the size the record requires, then reads
 * little-endian fields; packing checks the values before it writes. Records with a variable tail
 * get their size from a constructor argument or from a count inside the data. The application log
 * parser differs: it walks a run of tags and reports truncation through a flag, keeping what it
 * read before the cut.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/frame_codec.hpp"
#include "protocol/payloads.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {
namespace {

// Returns the message so that a test can compare its exact wording, or "no error" if the unpack
// went through. Only ValueError is caught; another exception type escapes and fails the test. It
// is a template so that it takes whatever record type offers unpack, without a common base.
template <typename Record>
std::string size_error(const Record& rec, ByteView data) {
    try {
        rec.unpack(data);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "no error";
}

TEST(StructBase, FieldsSizeAndPrintedForm) {
    const auto ack = struct_event_ack().unpack(Bytes{0, 0, 0, 0});
    EXPECT_EQ(ack.status(), 0);
    EXPECT_EQ(to_text(ack), "evack(status=0)");
    // Little-endian FD FF FF FF is 0xFFFFFFFD, which is -3 once read as signed.
    EXPECT_EQ(struct_event_ack().unpack(Bytes{0xFD, 0xFF, 0xFF, 0xFF}).get_int("status"), -3);

    // The widths 1 + 2 + 8 + 3 give the 14 bytes below: fields are packed without alignment
    // padding.
    const struct_base rec("mix", {f_int("a", 1), f_uint("b", 2), f_int("c", 8), f_bytes("d", 3)});
    EXPECT_EQ(rec.size(), 14u);
    // The hex is split by field. 34 12 reads as 0x1234, or 4660, and the 8-byte field FE FF .. FF
    // as -2, so each width needs its own sign extension.
    const auto r =
        rec.unpack(hex_parse("ff"
                             "3412"
                             "feffffffffffffff"
                             "610027"));
    EXPECT_EQ(r.get_int("a"), -1);
    EXPECT_EQ(r.get_uint("b"), 0x1234u);
    EXPECT_EQ(r.get_int("c"), -2);
    EXPECT_EQ(r.get_bytes("d"), (Bytes{'a', 0, '\''}));  // zero bytes kept as received
    // The printed form shows integers in decimal and bytes as a quoted literal, with the zero byte
    // as \x00 and the quote escaped.
    EXPECT_EQ(r.str(), "mix(a=-1, b=4660, c=-2, d=b'a\\x00\\'')");
    EXPECT_THROW(r.get_int("nope"), KeyError);
    // Asking for a field by the wrong kind is an error of its own, apart from an unknown name;
    // nothing is converted silently.
    EXPECT_THROW(r.get_bytes("a"), TypeError);
}

TEST(StructBase, SizeErrors) {
    const struct {
        // Held as the base type so that one table can mix records. The check therefore has to work
        // from what the base keeps: the name and the size.
        struct_base rec;
        std::size_t given;
        const char* message;
    } cases[] = {
        {struct_event_ack(), 3, "evack: data size 3 mismatch! require 4."},
        {struct_event_ack(), 5, "evack: data size 5 mismatch! require 4."},
        {struct_trans_header(), 0, "header: data size 0 mismatch! require 8."},
        {struct_sn_get_a(), 67, "sn_a: data size 67 mismatch! require 68."},
        {struct_mac_get_a(), 11, "mac_a: data size 11 mismatch! require 10."},
        {struct_event_stream_connected(), 143, "stream_connected: data size 143 mismatch! require 144."},
        {struct_event_stream_disconnected(), 4, "stream_disconnected: data size 4 mismatch! require 3."},
        {struct_data_seg("CHIP_KEY"), 4, "CHIP_KEY: data size 4 mismatch! require 8."},
    };
    // Bytes(n) is n zero bytes, so the size alone decides. Data that is too long is refused just
    // like data that is too short.
    for (const auto& c : cases) EXPECT_EQ(size_error(c.rec, Bytes(c.given)), c.message);
}

TEST(StructBase, PackChecksRangesAndWritesNothingOnFailure) {
    const struct_base rec("r", {f_uint("u8", 1), f_int("i16", 2), f_uint("u64", 8), f_bytes("t", 4)});
    // Each number sits at the edge of its range: 255 is ff, -32768 is 00 80 and ~0ull is eight ff.
    // The 4-byte text field cuts "abcdef" to "abcd" without an error, whereas numbers that do not
    // fit throw.
    EXPECT_EQ(rec.pack_values({255, -32768, ~0ull, to_bytes("abcdef")}), hex_parse("ff"
                                                                                   "0080"
                                                                                   "ffffffffffffffff"
                                                                                   "61626364"));
    // Text shorter than its field is filled up with zero bytes.
    EXPECT_EQ(rec.pack_values({0, 32767, 0, to_bytes("a")}), hex_parse("00"
                                                                       "ff7f"
                                                                       "0000000000000000"
                                                                       "61000000"));
    EXPECT_THROW(rec.pack_values({256, 0, 0, Bytes{}}), RangeError);
    EXPECT_THROW(rec.pack_values({-1, 0, 0, Bytes{}}), RangeError);
    EXPECT_THROW(rec.pack_values({0, 32768, 0, Bytes{}}), RangeError);
    EXPECT_THROW(rec.pack_values({0, -32769, 0, Bytes{}}), RangeError);
    // A negative value is refused even for the 64-bit unsigned field, where a plain cast would
    // turn -1 into the largest value.
    EXPECT_THROW(rec.pack_values({0, 0, -1, Bytes{}}), RangeError);
    // Three values for four fields is a ValueError; the right count with an integer in the bytes
    // field is a TypeError.
    EXPECT_THROW(rec.pack_values({0, 0, 0}), ValueError);
    EXPECT_THROW(rec.pack_values({0, 0, 0, 0}), TypeError);
    // The buffer is filled with 0xEE to make a partial write visible. The first three values are
    // valid and only the fourth has the wrong kind, so an untouched buffer shows that all values
    // are checked before the first byte is stored.
    Bytes out(rec.size(), 0xEE);
    const PackValue bad[] = {1, 2, 3, 70000};
    EXPECT_THROW(rec.pack_into(out.data(), bad), TypeError);
    EXPECT_EQ(out, Bytes(rec.size(), 0xEE));
}

TEST(Payloads, SegmentPacks) {
    EXPECT_EQ(struct_firmware::pack(3, 1000, 512, 4, Bytes{1, 2, 3, 4}), hex_parse("e8030000"
                                                                                   "00020000"
                                                                                   "0300"
                                                                                   "0400"
                                                                                   "01020304"));
    // The data does match its stated length here, but the length field is 2 bytes wide and ends at
    // 65535.
    EXPECT_THROW(struct_firmware::pack(3, 1000, 512, 70000, Bytes(70000)), RangeError);
    // The stated length, 5, has to agree with the 4 bytes supplied.
    EXPECT_THROW(struct_firmware::pack(3, 1000, 512, 5, Bytes(4)), ValueError);
    // This segment has no id, and its total, offset and length are each 4 bytes wide, unlike the
    // firmware record with its 2-byte id and length.
    EXPECT_EQ(struct_data_seg("FIRMWARE_KEY").pack(10, 0, 2, Bytes{0xAA, 0xBB}), hex_parse("0a000000"
                                                                                           "00000000"
                                                                                           "02000000"
                                                                                           "aabb"));
    // No length is passed: the third word, 2, comes from the size of the text.
    EXPECT_EQ(struct_req_orv_flow_json_frame::pack(7, 2, to_bytes("{}")), hex_parse("07000000"
                                                                                    "02000000"
                                                                                    "02000000"
                                                                                    "7b7d"));
    const auto fw =
        struct_firmware().unpack(hex_parse("00000000"
                                           "00020000"));
    EXPECT_EQ(fw.get_uint("offset"), 512u);
}

TEST(Payloads, NodeRequests) {
    // The text {""} is 4 bytes and gets a 9-byte field, so 5 zero bytes follow it. The target name
    // fills the 32 bytes before it, padded with zeros.
    const Bytes four = struct_node_set_q::pack(to_bytes("n1"), to_bytes("{\"\"}"));
    ASSERT_EQ(four.size(), 32u + 9u);
    EXPECT_EQ(Bytes(four.begin() + 32, four.end()), hex_parse("7b22227d"
                                                              "0000000000"));
    EXPECT_EQ(four[0], 'n');
    EXPECT_EQ(four[2], 0);
    // For the lengths tried here the field is the next multiple of four above the length, plus
    // one: 5 gives 8 + 1 and 8 gives 12 + 1. At least one zero byte thus follows the text.
    EXPECT_EQ(struct_node_set_q::json_field_len(5), 9u);
    EXPECT_EQ(struct_node_set_q::json_field_len(8), 13u);
    EXPECT_THROW(struct_node_set_q::pack(to_bytes("n"), Bytes{}), ValueError);
    // Targets of 32 bytes or more are cut without terminator.
    const Bytes q = struct_node_get_q::pack(Bytes(40, 'x'));
    EXPECT_EQ(q, Bytes(32, 'x'));
}

TEST(Payloads, VariableTailRecords) {
    EXPECT_EQ(struct_node_get_a(0).size(), 4u);
    // A negative tail length counts as zero, leaving just the 4 status bytes. The argument here is
    // the tail alone, while the two flow JSON records below take the length of the whole payload.
    EXPECT_EQ(struct_node_get_a(-3).size(), 4u);
    const auto node =
        struct_node_get_a(3).unpack(hex_parse("00000000"
                                              "7b7d00"));
    EXPECT_EQ(node.get_bytes("json"), (Bytes{'{', '}', 0}));
    EXPECT_EQ(struct_resq_orv_flow_json_frame(20).size(), 20u);
    // A payload too short for the fixed part keeps the fixed size, so it fails the size check.
    EXPECT_EQ(size_error(struct_resq_orv_flow_json_frame(10), Bytes(10)),
              "resq_orv_flow_json_frame: data size 10 mismatch! require 16.");
    const auto set =
        struct_resp_set_orv_flow_json(6).unpack(hex_parse("fcffffff"
                                                          "7b7d"));
    // This record reads its status as unsigned, so FC FF FF FF comes out as 0xFFFFFFFC and not as
    // -4.
    EXPECT_EQ(set.get_uint("status"), 0xFFFFFFFCu);
    EXPECT_EQ(set.get_bytes("json"), to_bytes("{}"));
}

TEST(Payloads, CommandList) {
    // A count of 2 needs 4 + 4 + 2 * 2 = 12 bytes and 13 are given. Bytes beyond the announced
    // codes are ignored, unlike in the fixed-size records; too few are still an error, as 3 codes
    // in 12 bytes show below.
    const auto list =
        struct_list_cmd_get_a().unpack(hex_parse("00000000"
                                                 "02000000"
                                                 "0100"
                                                 "5c00"
                                                 "ff"));
    EXPECT_EQ(list.get_int("status"), 0);
    EXPECT_EQ(list.get_uint("size"), 2u);
    EXPECT_EQ(list.codes(), (std::vector<std::uint64_t>{1, 92}));
    EXPECT_EQ(list.str(), "list_cmd_a(status=0, size=2, codes=[1, 92])");
    EXPECT_EQ(size_error(struct_list_cmd_get_a(), hex_parse("00000000"
                                                            "03000000"
                                                            "0100"
                                                            "5c00")),
              "list_cmd_a: data size 12 mismatch! require 14.");
    EXPECT_EQ(size_error(struct_list_cmd_get_a(), Bytes(5)), "list_cmd_a: data size 5 mismatch! require 8.");
    // A huge announced count fails without allocating for it.
    EXPECT_EQ(size_error(struct_list_cmd_get_a(), hex_parse("00000000"
                                                            "ffffffff")),
              "list_cmd_a: data size 8 mismatch! require 8589934598.");
}

TEST(Payloads, StreamEvents) {
    Bytes b(144, 0);
    b[0] = '1';
    b[136] = 0x50;  // local_port 80
    b[142] = 1;
    b[143] = 4;
    const auto ev = struct_event_stream_connected().unpack(b);
    EXPECT_EQ(ev.get_uint("local_port"), 80u);
    EXPECT_EQ(ev.get_uint("type"), 1u);
    EXPECT_EQ(ev.get_uint("ip_ver"), 4u);
    // The flow id takes the first two bytes, low byte first: 01 02 is 0x0201.
    const auto dis = struct_event_stream_disconnected().unpack(Bytes{0x01, 0x02, 3});
    EXPECT_EQ(dis.get_uint("flowid"), 0x0201u);
}

TEST(AppLogTags, ValueTypes) {
    const auto one =
        struct_event_app_log::unpack(hex_parse("01200400"
                                               "78563412"));
    ASSERT_EQ(one.tags.size(), 1u);
    EXPECT_EQ(one.tags[0].value_type, 2);
    EXPECT_EQ(one.tags[0].tag_type, 1);
    EXPECT_EQ(one.tags[0].length, 4);
    EXPECT_EQ(std::get<std::uint64_t>(one.tags[0].value), 305419896u);
    EXPECT_FALSE(one.truncated);

    // One tag for each way of finding a value's end. Integer types take their width from the value
    // type and ignore the stated length: the u16 tag says 9, the u64 tag says 0. Bytes, text and
    // unknown types go by the stated length. A wrong step in one tag would put every later one out
    // of place.
    const auto all =
        struct_event_app_log::unpack(hex_parse("05000000"
                                               "7f"  // u8, length ignored
                                               "06100900"
                                               "3412"  // u16
                                               "07300000"
                                               "0100000000000080"  // u64
                                               "08400300"
                                               "aabbcc"  // raw bytes
                                               "09500600"
                                               "00686900"
                                               "0000"  // text in a padded field
                                               "0a600200"
                                               "dead"  // value type 6: skipped by its length
                                               "0b000000"
                                               "01"));
    ASSERT_EQ(all.tags.size(), 7u);
    EXPECT_EQ(std::get<std::uint64_t>(all.tags[0].value), 0x7Fu);
    EXPECT_EQ(std::get<std::uint64_t>(all.tags[1].value), 0x1234u);
    EXPECT_EQ(std::get<std::uint64_t>(all.tags[2].value), 0x8000000000000001u);
    EXPECT_EQ(std::get<Bytes>(all.tags[3].value), (Bytes{0xAA, 0xBB, 0xCC}));
    // The 6-byte field is 00 68 69 00 00 00: zero bytes are dropped in front of the text as well
    // as after it.
    EXPECT_EQ(std::get<std::string>(all.tags[4].value), "hi");
    EXPECT_EQ(all.tags[5].value_type, 6);
    // An unknown value type still yields a tag, with an empty value. The tag after it reads
    // correctly only if the two unknown bytes were stepped over.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(all.tags[5].value));
    EXPECT_EQ(all.tags[6].tag_type, 0x00B);
    EXPECT_FALSE(all.truncated);
}

TEST(AppLogTags, TruncatedInputKeepsEarlierTags) {
    // The second tag is a 4-byte integer with only 2 bytes left. It is dropped whole, and the
    // first tag survives.
    const auto cut =
        struct_event_app_log::unpack(hex_parse("01000000"
                                               "05"
                                               "02200400"
                                               "7856"));
    ASSERT_EQ(cut.tags.size(), 1u);
    EXPECT_TRUE(cut.truncated);
    EXPECT_TRUE(struct_event_app_log::unpack(Bytes{}).tags.empty());
    // Three bytes cannot hold the 4-byte tag head, so this too counts as truncated.
    EXPECT_TRUE(struct_event_app_log::unpack(Bytes{1, 2, 3}).truncated);
    // The tag states 10 bytes and 2 are present: no partial value is handed out.
    const auto raw =
        struct_event_app_log::unpack(hex_parse("01400a00"
                                               "0102"));
    EXPECT_TRUE(raw.tags.empty());
    EXPECT_TRUE(raw.truncated);
    // Text that is not UTF-8 is kept as bytes.
    const auto bad =
        struct_event_app_log::unpack(hex_parse("01500200"
                                               "ff61"));
    ASSERT_EQ(bad.tags.size(), 1u);
    EXPECT_EQ(std::get<Bytes>(bad.tags[0].value), (Bytes{0xFF, 0x61}));
}

}  // namespace
}  // namespace qzbp
