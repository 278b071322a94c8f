/*
 * Turns commands, data and events into complete frames and reads such frames back. The three
 * qz_pack_* functions check their own numbers, then hand build_frame a callback that writes the
 * kind header, while build_frame does the transport header, payload and trailer. On the reading
 * side the functions are independent: qz_frame_size tells how many bytes to expect,
 * qz_verify_checksum judges the whole frame, and the decoders pick out fields without judging it,
 * so a caller that needs a valid frame has to verify it first.
 */
#include "protocol/frame_codec.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

namespace {

// One constant instance per record type, built on first use and then shared. Initialisation of a
// local static is thread-safe, which the codec's promise to callers on any thread relies on.
template <typename Record>
const Record& prototype() {
    static const Record r;
    return r;
}

// Both ends are allowed. The value arrives as a long, so it is tested before it is narrowed to its
// field.
void check_range(const char* what, long value, long max) {
    if (value < 0 || value > max) throw RangeError(fmt::format("{} {} out of range (0..{})", what, value, max));
}

// Eight bytes at a time: the bytes are added pairwise into four 16-bit lanes.
// Each round adds at most 2 * 255 to a lane, so lanes are folded before they
// can overflow.
std::uint32_t byte_sum(const std::uint8_t* p, std::size_t n) noexcept {
    // The mask keeps every second byte of a word; shifting by 8 first brings the other four into
    // the same lanes.
    constexpr std::uint64_t lanes = 0x00FF00FF00FF00FFull;
    std::uint32_t total = 0;
    while (n >= 8) {
        // 128 rounds add at most 128 * 510 = 65280 to a lane, which fits in 16 bits; 129 could
        // reach 65790 and carry into the next lane.
        std::size_t rounds = std::min<std::size_t>(n / 8, 128);
        n -= rounds * 8;
        std::uint64_t acc = 0;
        for (; rounds; --rounds, p += 8) {
            std::uint64_t w;
            // memcpy allows `p` to be unaligned. The host's byte order does not matter, since all
            // eight bytes are added anyway.
            std::memcpy(&w, p, 8);
            acc += (w & lanes) + ((w >> 8) & lanes);
        }
        total +=
            static_cast<std::uint32_t>((acc & 0xFFFF) + ((acc >> 16) & 0xFFFF) + ((acc >> 32) & 0xFFFF) + (acc >> 48));
    }
    while (n--) total += *p++;
    // Callers keep only the low 8 bits, so a wrap of the 32-bit total would not change their
    // result.
    return total;
}

}  // namespace

// ---- header records ----------------------------------------------------------

namespace {

// A header record's fields, in layout order, written to `out`.
template <typename Record, typename... Values>
void pack_header_into(std::uint8_t* out, Values... values) {
    // Values are matched to fields by position, so callers pass them in the order of the record's
    // field list.
    const std::array<PackValue, sizeof...(Values)> v{PackValue(values)...};
    // The qualified name is needed because Record declares a static pack_into of its own, which
    // hides the inherited one.
    prototype<Record>().struct_base::pack_into(out, v);
}

// The same header in a buffer of its own: Record::pack_into with `args`.
template <typename Record, typename... Args>
Bytes pack_header(Args... args) {
    Bytes out(prototype<Record>().size());
    Record::pack_into(out.data(), args...);
    return out;
}

}  // namespace

struct_trans_header::struct_trans_header()
    : struct_record("header", {f_uint("magic", 1), f_uint("ch_type", 1), f_uint("length", 2), f_uint("sequence", 1),
                               f_uint("flowctrl", 1), f_uint("reserved", 2)}) {}

void struct_trans_header::pack_into(std::uint8_t* out, int channel, int kind, long length, int seq, int flowctrl) {
    // The channel takes the high four bits and the kind the low four: channel 1 with kind 2 gives
    // 0x12. The mask keeps a large kind from spilling into the channel.
    pack_header_into<struct_trans_header>(out, QZ_TAG_VAL, channel * 16 + (kind & 15), length, seq, flowctrl, 0);
}

Bytes struct_trans_header::pack(int channel, int kind, long length, int seq, int flowctrl) {
    return pack_header<struct_trans_header>(channel, kind, length, seq, flowctrl);
}

struct_cmd_header::struct_cmd_header() : struct_record("cmd_header", {f_uint("flowid", 2), f_uint("id_resp_set", 2)}) {}

void struct_cmd_header::pack_into(std::uint8_t* out, long flowid, long id, bool isresp, bool isset) {
    // Checked before the shift: 16383 * 4 + 3 is 65535, the most the 16-bit field holds.
    check_range("command id", id, QZ_MAX_CMD_ID);
    // A SET request for id 95 becomes 95 * 4 + 1 = 381; its answer, with the role bit, 383.
    pack_header_into<struct_cmd_header>(out, flowid, id * 4 + (isresp ? 2 : 0) + (isset ? 1 : 0));
}

Bytes struct_cmd_header::pack(long flowid, long id, bool isresp, bool isset) {
    return pack_header<struct_cmd_header>(flowid, id, isresp, isset);
}

struct_data_header::struct_data_header() : struct_record("data_header", {f_uint("flowid", 2), f_uint("length", 2)}) {}

// The parameters run length, flowid, but the record stores flowid first.
void struct_data_header::pack_into(std::uint8_t* out, long length, long flowid) {
    pack_header_into<struct_data_header>(out, flowid, length);
}

Bytes struct_data_header::pack(long length, long flowid) { return pack_header<struct_data_header>(length, flowid); }

struct_event_header::struct_event_header() : struct_record("event_header", {f_uint("id", 2), f_uint("length", 2)}) {}

void struct_event_header::pack_into(std::uint8_t* out, long id, long length) {
    pack_header_into<struct_event_header>(out, id, length);
}

Bytes struct_event_header::pack(long id, long length) { return pack_header<struct_event_header>(id, length); }

struct_event_ack::struct_event_ack() : struct_record("evack", {f_int("status", 4)}) {}

// ---- frames ------------------------------------------------------------------

namespace {

// Builds header + kind header + payload + trailer in one allocation. The
// headers are packed first so that a range error leaves nothing behind.
template <typename PackKindHeader>
Bytes build_frame(int kind, ByteView payload, int seq, int flowctrl, PackKindHeader&& pack_kind) {
    // At the limit of 65525 bytes the frame is 65539 long and its `length` field is 65535, so the
    // narrowing below cannot lose bits.
    if (payload.size() > QZ_MAX_PAYLOAD_LEN)
        throw RangeError(fmt::format("payload of {} bytes exceeds {}", payload.size(), QZ_MAX_PAYLOAD_LEN));
    check_range("seq", seq, 255);
    check_range("flowctrl", flowctrl, 255);
    const std::size_t total = payload.size() + QZ_WRAP_LEN;
    Bytes frame(total);
    std::uint8_t* p = frame.data();
    // `length` leaves out the first four bytes, up to and including itself: a 4-byte payload makes
    // an 18-byte frame with length 14.
    struct_trans_header::pack_into(p, 0, kind, static_cast<long>(total - QZ_TRANS_HEADER_TILL_LEN), seq, flowctrl);
    pack_kind(p + QZ_TRANS_HEADER_LEN);
    if (!payload.empty()) std::memcpy(p + QZ_DATA_PKT_HEADER_LEN, payload.data(), payload.size());
    // The sum needs both headers and the payload in place, so it comes last. A sum of 420 gives
    // the trailer 164, 91.
    const auto sum = static_cast<std::uint8_t>(byte_sum(p, total - QZ_CHKSUM_LEN));
    p[total - 2] = sum;
    p[total - 1] = static_cast<std::uint8_t>(255 - sum);
    return frame;
}

}  // namespace

Bytes qz_pack_cmd(long id, ByteView arg, bool isresp, bool isset, long flowid, int seq, int flowctrl) {
    check_range("command id", id, QZ_MAX_CMD_ID);
    check_range("flowid", flowid, 65535);
    return build_frame(QZ_TRANS_TYPE_CMD, arg, seq, flowctrl,
                       [&](std::uint8_t* out) { struct_cmd_header::pack_into(out, flowid, id, isresp, isset); });
}

Bytes qz_pack_data(ByteView data, long flowid, int seq, int flowctrl) {
    check_range("flowid", flowid, 65535);
    return build_frame(QZ_TRANS_TYPE_DATA, data, seq, flowctrl, [&](std::uint8_t* out) {
        struct_data_header::pack_into(out, static_cast<long>(data.size()), flowid);
    });
}

Bytes qz_pack_event(long id, ByteView payload, int seq, int flowctrl) {
    // An event id has the whole 16-bit field, with no flag bits to share it, hence the higher
    // limit than for commands.
    check_range("event id", id, 65535);
    return build_frame(QZ_TRANS_TYPE_EVENT, payload, seq, flowctrl, [&](std::uint8_t* out) {
        struct_event_header::pack_into(out, id, static_cast<long>(payload.size()));
    });
}

std::optional<QzFrameHeader> qz_header_decode(ByteView bytes, int read_kind_as) noexcept {
    if (bytes.size() < QZ_TRANS_HEADER_LEN) return std::nullopt;
    const std::uint8_t* p = bytes.data();
    QzFrameHeader h;
    h.magic = p[0];
    h.channel = p[1] >> 4;
    h.kind = p[1] & 0x0F;
    h.length = load_le16(p + 2);
    h.seq = p[4];
    h.flowctrl = p[5];
    // With 8 to 11 bytes the transport fields are returned alone, and has_kind_header stays false
    // to say that the rest are defaults.
    if (bytes.size() < QZ_DATA_PKT_HEADER_LEN) return h;
    h.has_kind_header = true;
    const std::uint16_t first = load_le16(p + QZ_TRANS_HEADER_LEN);
    const std::uint16_t second = load_le16(p + QZ_TRANS_HEADER_LEN + 2);
    // A negative `read_kind_as` means the frame's own kind.
    const int as = read_kind_as >= 0 ? read_kind_as : h.kind;
    if (as == QZ_TRANS_TYPE_EVENT) {
        h.id = first;
        h.kind_length = second;
    } else if (as == QZ_TRANS_TYPE_DATA) {
        h.flowid = first;
        h.kind_length = second;
    } else {
        // Unknown kinds land here too and are read as commands. A second word of 381 gives id 95
        // with isset true and isresp false.
        h.flowid = first;
        h.id = second >> 2;
        h.isresp = (second & 2) != 0;
        h.isset = (second & 1) != 0;
    }
    return h;
}

std::optional<std::size_t> qz_frame_size(ByteView bytes) noexcept {
    if (bytes.size() < QZ_TRANS_HEADER_TILL_LEN) return std::nullopt;
    // The sum is done in size_t, so the largest `length` gives 65539 without wrapping. A result
    // below the 14 bytes of a bare frame is possible and is not refused here.
    return std::size_t{load_le16(bytes.data() + 2)} + QZ_TRANS_HEADER_TILL_LEN;
}

std::optional<std::int32_t> qz_frame_status(ByteView frame) noexcept {
    // 18 bytes are 12 of headers, 4 of status and 2 of trailer, so the trailer is never read as
    // part of a status. The frame's kind is not looked at.
    if (frame.size() < QZ_RESPOND_ACK_LEN) return std::nullopt;
    return static_cast<std::int32_t>(load_le32(frame.data() + QZ_DATA_PKT_HEADER_LEN));
}

bool qz_verify_checksum(ByteView frame) noexcept {
    const std::size_t n = frame.size();
    // This guard makes the fixed offsets and `n - 2` below valid. The cheap tests run first, and
    // the sum over the whole frame only when they pass.
    if (n < QZ_TRANS_HEADER_LEN) return false;
    if (frame[0] != QZ_TAG_VAL) return false;
    if (frame[n - 1] != static_cast<std::uint8_t>(255 - frame[n - 2])) return false;
    if (load_le16(frame.data() + 2) + QZ_TRANS_HEADER_TILL_LEN != n) return false;
    // A frame has at least its two headers and the trailer.
    if (n < QZ_WRAP_LEN) return false;
    return static_cast<std::uint8_t>(byte_sum(frame.data(), n - QZ_CHKSUM_LEN)) == frame[n - 2];
}

std::uint8_t qz_calc_chk_sum(ByteView bytes) noexcept {
    return static_cast<std::uint8_t>(byte_sum(bytes.data(), bytes.size()));
}

Bytes qz_chks(std::uint8_t c) { return Bytes{c, static_cast<std::uint8_t>(255 - c)}; }

ByteView qz_cmd_payload_view(ByteView frame) noexcept {
    if (frame.size() <= QZ_WRAP_LEN) return {};
    // QZ_WRAP_LEN counts the 12 header bytes and the 2 trailer bytes, so an 18-byte frame yields
    // 4. The view points into `frame` and must not outlive its bytes.
    return frame.subspan(QZ_DATA_PKT_HEADER_LEN, frame.size() - QZ_WRAP_LEN);
}

Bytes qz_cmd_payload_get(ByteView frame) {
    const auto v = qz_cmd_payload_view(frame);
    return Bytes(v.begin(), v.end());
}

long qz_find_header(ByteView bytes, std::size_t skip) noexcept {
    // This covers empty input as well, and keeps the length given to memchr above zero.
    if (skip >= bytes.size()) return -1;
    const void* hit = std::memchr(bytes.data() + skip, QZ_TAG_VAL, bytes.size() - skip);
    // The index counts from the start of `bytes`, not from `skip`.
    return hit ? static_cast<long>(static_cast<const std::uint8_t*>(hit) - bytes.data()) : -1;
}

Bytes qz_unpack_data(ByteView bytes) {
    const long at = qz_find_header(bytes);
    if (at < 0) {
        print_info("invalid packet:", bytes.size(), "bytes:", hex_str(bytes));
        return Bytes(bytes.begin(), bytes.end());
    }
    // With the magic byte at 3 in a 20-byte input, the result is bytes 15 to 17. The size test
    // that follows must come before its subtraction, which is unsigned and would wrap for inputs
    // under two bytes.
    const std::size_t begin = static_cast<std::size_t>(at) + QZ_DATA_PKT_HEADER_LEN;
    // Too short to hold headers and trailer: nothing to take.
    if (bytes.size() < QZ_CHKSUM_LEN || begin >= bytes.size() - QZ_CHKSUM_LEN) return {};
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.end() - QZ_CHKSUM_LEN);
}

// The results are string literals, so callers may keep the pointer and must not free it.
const char* str_packet_type(int kind) noexcept {
    switch (kind) {
        case QZ_TRANS_TYPE_CMD: return "CMD";
        case QZ_TRANS_TYPE_DATA: return "DATA";
        case QZ_TRANS_TYPE_EVENT: return "EVENT";
        default: return "UNKNOWN";
    }
}

std::string qz_hexdump(ByteView bytes, std::string_view indent) { return hex_dump(bytes, indent); }

}  // namespace qzbp
