#pragma once
// The QZBP frame: transport header (8 bytes), kind header (4 bytes), payload
// (N bytes) and a 2-byte trailer (sum of all preceding bytes mod 256, then its
// complement). All multi-byte fields are little-endian.
//
// The codec is stateless; any thread may call it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/struct_base.hpp"
#include "toolkit/bytes.hpp"

namespace qzbp {

// Frame geometry.
inline constexpr std::uint8_t QZ_TAG_VAL = 0x55;
inline constexpr int QZ_TRANS_TYPE_CMD = 0;
inline constexpr int QZ_TRANS_TYPE_DATA = 1;
inline constexpr int QZ_TRANS_TYPE_EVENT = 2;
inline constexpr std::size_t QZ_TRANS_HEADER_TILL_LEN = 4;
inline constexpr std::size_t QZ_TRANS_HEADER_AFTER_LEN = 4;
inline constexpr std::size_t QZ_TRANS_HEADER_LEN = 8;
inline constexpr std::size_t QZ_CMD_HEADER_LEN = 4;
inline constexpr std::size_t QZ_DATA_HEADER_LEN = 4;
inline constexpr std::size_t QZ_EVENT_HEADER_LEN = 4;
inline constexpr std::size_t QZ_CHKSUM_LEN = 2;
inline constexpr std::size_t QZ_DATA_PKT_HEADER_LEN = 12;
inline constexpr std::size_t QZ_WRAP_LEN = 14;
inline constexpr std::size_t QZ_RESPOND_ACK_LEN = 18;
// The largest payload: `length` is 16 bits and counts 10 bytes besides it.
inline constexpr std::size_t QZ_MAX_PAYLOAD_LEN = 65535 - (QZ_WRAP_LEN - QZ_TRANS_HEADER_TILL_LEN);
inline constexpr int QZ_MAX_CMD_ID = 16383;
inline constexpr int QZ_DEFAULT_FLOWID = 65535;

// Transport header ("header"): magic, ch_type, length, sequence, flowctrl, reserved.
class struct_trans_header : public struct_record<struct_trans_header> {
public:
    struct_trans_header();
    static Bytes pack(int channel = 0, int kind = 0, long length = 0, int seq = 0, int flowctrl = 0);
    // The same 8 bytes written to `out`.
    static void pack_into(std::uint8_t* out, int channel, int kind, long length, int seq, int flowctrl);

    std::uint8_t magic() const { return static_cast<std::uint8_t>(get_uint("magic")); }
    std::uint8_t ch_type() const { return static_cast<std::uint8_t>(get_uint("ch_type")); }
    std::uint16_t length() const { return static_cast<std::uint16_t>(get_uint("length")); }
    std::uint8_t sequence() const { return static_cast<std::uint8_t>(get_uint("sequence")); }
    std::uint8_t flowctrl() const { return static_cast<std::uint8_t>(get_uint("flowctrl")); }
};

// Command header ("cmd_header"): flowid, id_resp_set (id << 2 | isresp << 1 | isset).
class struct_cmd_header : public struct_record<struct_cmd_header> {
public:
    struct_cmd_header();
    static Bytes pack(long flowid = QZ_DEFAULT_FLOWID, long id = 0, bool isresp = false, bool isset = false);
    static void pack_into(std::uint8_t* out, long flowid, long id, bool isresp, bool isset);

    std::uint16_t flowid() const { return static_cast<std::uint16_t>(get_uint("flowid")); }
    std::uint16_t id_resp_set() const { return static_cast<std::uint16_t>(get_uint("id_resp_set")); }
    int id() const { return id_resp_set() >> 2; }
    bool isresp() const { return (id_resp_set() & 2) != 0; }
    bool isset() const { return (id_resp_set() & 1) != 0; }
};

// Data header ("data_header"): flowid, length.
class struct_data_header : public struct_record<struct_data_header> {
public:
    struct_data_header();
    static Bytes pack(long length, long flowid = QZ_DEFAULT_FLOWID);
    static void pack_into(std::uint8_t* out, long length, long flowid);

    std::uint16_t flowid() const { return static_cast<std::uint16_t>(get_uint("flowid")); }
    std::uint16_t length() const { return static_cast<std::uint16_t>(get_uint("length")); }
};

// Event header ("event_header"): id, length.
class struct_event_header : public struct_record<struct_event_header> {
public:
    struct_event_header();
    static Bytes pack(long id, long length);
    static void pack_into(std::uint8_t* out, long id, long length);

    std::uint16_t id() const { return static_cast<std::uint16_t>(get_uint("id")); }
    std::uint16_t length() const { return static_cast<std::uint16_t>(get_uint("length")); }
};

// The status at the start of every answer payload ("evack": status int32).
class struct_event_ack : public struct_record<struct_event_ack> {
public:
    struct_event_ack();
    std::int32_t status() const { return static_cast<std::int32_t>(get_int("status")); }
};

// Builds a complete command frame. Throws RangeError (nothing built) for an id
// above 16383, a payload above 65525 bytes, seq or flowctrl above 255, or a
// flowid above 65535.
Bytes qz_pack_cmd(long id, ByteView arg, bool isresp = false, bool isset = false, long flowid = QZ_DEFAULT_FLOWID,
                  int seq = 0, int flowctrl = 0);
// Builds a complete data frame carrying `data`.
Bytes qz_pack_data(ByteView data, long flowid = QZ_DEFAULT_FLOWID, int seq = 0, int flowctrl = 0);
// Builds a complete event frame: event `id`, its header's `length` the
// payload size. Throws RangeError like qz_pack_cmd.
Bytes qz_pack_event(long id, ByteView payload, int seq = 0, int flowctrl = 0);

// The headers at the start of a frame, decoded. Nothing is checked: the
// magic byte and the trailer are for qz_verify_checksum.
struct QzFrameHeader {
    std::uint8_t magic = 0;
    int channel = 0;           // high four bits of ch_type
    int kind = 0;              // QZ_TRANS_TYPE_*: low four bits of ch_type
    std::uint16_t length = 0;  // transport `length`: the frame's size minus 4
    std::uint8_t seq = 0;
    std::uint8_t flowctrl = 0;
    // The kind header, read when the input holds its 4 bytes.
    bool has_kind_header = false;
    std::uint16_t flowid = 0;       // command and data frames
    int id = 0;                     // command frames: the command id; event frames: the event id
    bool isresp = false;            // command frames: role bit
    bool isset = false;             // command frames: SET bit
    std::uint16_t kind_length = 0;  // data and event frames: the kind header's `length`

    std::size_t total() const noexcept { return std::size_t{length} + QZ_TRANS_HEADER_TILL_LEN; }
    // A command frame on channel 0: a request or an answer.
    bool is_cmd() const noexcept { return channel == 0 && kind == QZ_TRANS_TYPE_CMD; }
};

// Decodes the transport header (and the kind header when present) at the
// start of `bytes`; absent when fewer than 8 bytes are given. The kind header
// is read by the frame's own kind, or by `read_kind_as` when that is given.
std::optional<QzFrameHeader> qz_header_decode(ByteView bytes, int read_kind_as = -1) noexcept;
// The frame size announced by the first 4 bytes; absent when fewer are given.
std::optional<std::size_t> qz_frame_size(ByteView bytes) noexcept;
// The status that starts an answer's (or an outcome event's) payload; absent
// when the frame is too short to hold one.
std::optional<std::int32_t> qz_frame_status(ByteView frame) noexcept;

// True when the frame starts with 0x55, its trailer's second byte is the
// complement of the first, its `length` is the total size minus 4 and the
// first trailer byte is the sum of all bytes before it. Frames shorter than a
// bare frame (14 bytes) are never valid.
bool qz_verify_checksum(ByteView frame) noexcept;
// Sum of the bytes modulo 256.
std::uint8_t qz_calc_chk_sum(ByteView bytes) noexcept;
// The trailer for checksum `c`: c, 255 - c.
Bytes qz_chks(std::uint8_t c);
// Bytes from offset 12 up to the trailer; empty for frames of 14 bytes or fewer.
Bytes qz_cmd_payload_get(ByteView frame);
ByteView qz_cmd_payload_view(ByteView frame) noexcept;
// Index of the first 0x55 at or after `skip`, or -1.
long qz_find_header(ByteView bytes, std::size_t skip = 0) noexcept;
// The payload of the first data frame in `bytes` (not verified); the input
// unchanged, with an info line, when it holds no 0x55.
Bytes qz_unpack_data(ByteView bytes);
// "CMD", "DATA", "EVENT" or "UNKNOWN".
const char* str_packet_type(int kind) noexcept;

// A multi-line hex dump: offset, 16 bytes in hex, printable characters; every
// line starts with `indent`.
std::string qz_hexdump(ByteView bytes, std::string_view indent = "");

}  // namespace qzbp
