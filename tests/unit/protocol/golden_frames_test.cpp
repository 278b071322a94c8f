// The codec against golden frames written out by hand: every command family's
// request and answer is built to exactly the golden bytes and read back to the
// fields the layouts give. The client and the simulator share this codec; a
// fault mirrored on both sides passes every exchange between them, not these.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "../../support/golden_frames.hpp"
#include "protocol/code_tables.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/payloads.hpp"

namespace qzbp::golden {
namespace {

// The payload by position: offset 12 up to the 2 trailer bytes.
Bytes payload_of(const Bytes& frame) { return Bytes(frame.begin() + 12, frame.end() - 2); }

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The frames are held by reference to the shared golden constants, so those constants must outlive
// the table. isset goes into both the request and its answer: an answer repeats the flag of the
// request it replies to.
struct Exchange {
    const char* family;
    const char* command;
    int id;  // the command's id in the table
    bool isset;
    const Bytes& request;
    const Bytes& answer;
};

// Two tests walk this table, so a new row is checked both ways, built and read back. Its request
// has to carry sequence 42, its answer 43 and a zero status, and both flow id 65535, since the
// loops fix those values.
const Exchange kExchanges[] = {
    {"system information", "SYSINFO", 92, false, kSysinfoGet, kSysinfoAnswer},
    {"system information, bare status", "SYSINFO", 92, false, kSysinfoGet, kSysinfoStatusAnswer},
    {"session", "AUTH", 10, true, kLoginRequest, kLoginAnswer},
    {"identity: serial number", "SN", 8, false, kSnGet, kSnAnswer},
    {"identity: MAC address", "MACADDR", 9, false, kMacGet, kMacAnswer},
    {"files", "FILEOPS", 20, true, kListRequest, kListAnswer},
    {"firmware", "FIRMWARE", 4, true, kFirmwareSegment, kFirmwareAnswer},
    {"configuration", "NETCONF", 31, false, kNetconfGet, kNetconfAnswer},
    {"diagnostics tables", "CPULOAD", 95, false, kCpuloadGet, kCpuloadAnswer},
    {"application log", "APP_LOG_COLLECTOR", 15000, true, kAppLogSet, kAppLogAnswer},
    {"flow graph", "ORV_FLOW_NODE", 2048, false, kNodeGet, kNodeAnswer},
    {"control", "RESTART", 2, true, kRestartRequest, kRestartAnswer},
};

TEST(GoldenFrames, CommandFramesAreBuiltToTheGoldenBytes) {
    for (const auto& x : kExchanges) {
        SCOPED_TRACE(x.family);
        const auto row = qz_cmd_find_by_name(x.command);
        // Ends the whole test rather than just this row, because the next line dereferences the
        // lookup result.
        ASSERT_TRUE(row);
        EXPECT_EQ(row->id, x.id);
        // After the payload come the answer flag, the set flag, flow id, sequence and flow
        // control. The answer below takes 43 because an answer carries the request's sequence plus
        // one.
        EXPECT_EQ(qz_pack_cmd(x.id, payload_of(x.request), false, x.isset, 65535, 42, 0), x.request);
        EXPECT_EQ(qz_pack_cmd(x.id, payload_of(x.answer), true, x.isset, 65535, 43, 0), x.answer);
    }
}

TEST(GoldenFrames, CommandFramesReadBackToTheirHeaderFields) {
    for (const auto& x : kExchanges) {
        SCOPED_TRACE(x.family);
        for (const bool answer : {false, true}) {
            const Bytes& f = answer ? x.answer : x.request;
            EXPECT_TRUE(qz_verify_checksum(f));
            EXPECT_EQ(qz_frame_size(f), f.size());
            const auto h = qz_header_decode(f);
            ASSERT_TRUE(h);
            EXPECT_EQ(h->magic, 0x55);
            EXPECT_TRUE(h->is_cmd());
            EXPECT_EQ(h->total(), f.size());
            EXPECT_EQ(h->seq, answer ? 43 : 42);
            EXPECT_EQ(h->flowctrl, 0);
            // The flow id, command id and the two flags come from the kind header, so they mean
            // something only when one was decoded.
            ASSERT_TRUE(h->has_kind_header);
            EXPECT_EQ(h->flowid, 65535);
            EXPECT_EQ(h->id, x.id);
            EXPECT_EQ(h->isresp, answer);
            EXPECT_EQ(h->isset, x.isset);
            EXPECT_EQ(qz_cmd_payload_get(f), payload_of(f));
        }
        EXPECT_EQ(qz_frame_status(x.answer), 0);
        // The status is the first four payload bytes, at offset 12. Some answers carry data after
        // it and the ack record accepts exactly 4 bytes, hence the cut.
        EXPECT_EQ(struct_event_ack().unpack(ByteView(x.answer).subspan(12, 4)).status(), 0);
    }
}

TEST(GoldenFrames, RequestRecordsPackToTheGoldenPayloads) {
    const Bytes segment = payload_of(kFirmwareSegment);
    // The arguments run id, total, offset, length, data, while on the wire total and offset come
    // before id. This call is therefore id 3, a total of 4 bytes, starting at 0, with 4 bytes in
    // this segment.
    EXPECT_EQ(struct_firmware::pack(3, 4, 0, 4, Bytes{1, 2, 3, 4}), segment);
    const auto seg = struct_firmware::unpack_request(segment);
    EXPECT_EQ(seg.total, 4u);
    EXPECT_EQ(seg.offset, 0u);
    EXPECT_EQ(seg.id, 3);
    EXPECT_EQ(Bytes(seg.data.begin(), seg.data.end()), (Bytes{1, 2, 3, 4}));
}

TEST(GoldenFrames, AnswerRecordsReadTheGoldenFields) {
    const auto sn = struct_sn_get_a().unpack(payload_of(kSnAnswer));
    EXPECT_EQ(sn.get_int("status"), 0);
    Bytes text = to_bytes("QZSIM0000001");
    // The field keeps its zero padding when read, so the 12 characters are widened to the full 64
    // bytes before comparing.
    text.resize(64, 0);
    EXPECT_EQ(sn.get_bytes("data"), text);

    const auto mac = struct_mac_get_a().unpack(payload_of(kMacAnswer));
    EXPECT_EQ(mac.get_bytes("addr"), (Bytes{0x02, 0x51, 0x5A, 0x00, 0x00, 0x01}));

    const auto fw = struct_firmware().unpack(payload_of(kFirmwareAnswer));
    EXPECT_EQ(fw.get_int("status"), 0);
    // Offset 4 is the end of the segment in kFirmwareSegment, which began at 0 and held 4 bytes.
    EXPECT_EQ(fw.get_uint("offset"), 4u);

    const Bytes node = payload_of(kNodeAnswer);
    // The JSON field has no fixed width, so the record is built from the payload's length: 16
    // fixed bytes, and here 9 of text. Offset 0 with length equal to total means this one piece
    // holds the whole text.
    const auto piece = struct_resq_orv_flow_json_frame(static_cast<long>(node.size())).unpack(node);
    EXPECT_EQ(piece.get_uint("total"), 9u);
    EXPECT_EQ(piece.get_uint("offset"), 0u);
    EXPECT_EQ(piece.get_uint("length"), 9u);
    EXPECT_EQ(text_of(piece.get_bytes("json")), R"({"n1":{}})");
}

TEST(GoldenFrames, ApplicationLogEvent) {
    const Bytes tags = payload_of(kAppLogEvent);
    EXPECT_EQ(qz_pack_event(15000, tags, 0, 0), kAppLogEvent);
    EXPECT_TRUE(qz_verify_checksum(kAppLogEvent));
    const auto h = qz_header_decode(kAppLogEvent);
    ASSERT_TRUE(h && h->has_kind_header);
    EXPECT_EQ(h->kind, QZ_TRANS_TYPE_EVENT);
    EXPECT_EQ(h->id, 15000);
    // A 4-byte tag head plus a 4-byte value.
    EXPECT_EQ(h->kind_length, 8);
    EXPECT_EQ(qz_event_find_by_val(15000)->name, "APP_LOG_COLLECTOR");

    const auto log = struct_event_app_log::unpack(tags);
    ASSERT_EQ(log.tags.size(), 1u);
    const AppLogTag& t = log.tags[0];
    // The type word packs two numbers: in 0x2001 the top 4 bits give value type 2 and the low 12
    // bits give tag type 1. Value type 2 is a 4-byte integer on the wire, widened to 64 bits once
    // read.
    EXPECT_EQ(t.type, 0x2001);
    EXPECT_EQ(t.value_type, 2);
    EXPECT_EQ(t.tag_type, 1);
    EXPECT_EQ(t.length, 4);
    EXPECT_EQ(t.value, AppLogValue(std::uint64_t{0x12345678}));
}

TEST(GoldenFrames, SequenceMovesOnlyTheSequenceAndTheTrailer) {
    // The helper the client and simulator checks use to meet a live sequence.
    EXPECT_EQ(with_sequence(kSysinfoGet, 42), kSysinfoGet);
    // Comparing with a frame packed from scratch at 200 shows that the trailer was worked out
    // again; changing the sequence byte alone would leave the old checksum behind.
    const Bytes moved = with_sequence(kSysinfoGet, 200);
    EXPECT_EQ(moved, qz_pack_cmd(92, {}, false, false, 65535, 200, 0));
    EXPECT_EQ(with_sequence(kLoginAnswer, 1), qz_pack_cmd(10, Bytes(4, 0), true, true, 65535, 1, 0));
}

}  // namespace
}  // namespace qzbp::golden
