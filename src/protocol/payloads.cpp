/*
 * Describes the device protocol's payloads as lists of named, sized fields and converts them to
 * and from bytes. Upload segments and JSON pieces go out as a fixed head plus a tail through
 * pack_with_tail(), and come back through unpack_head(), which checks the tail against the length
 * field in the head. Those unpacked requests view the caller's payload, so that buffer must
 * outlive them, while the node requests return copied strings. Answers with a variable tail get
 * their width through the constructor. The application log is walked tag by tag instead, since
 * each tag's header decides how many bytes follow.
 */
#include "protocol/payloads.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "toolkit/byte_order.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {

namespace {

// Packs a fixed head record followed by a variable tail, in one allocation.
Bytes pack_with_tail(const struct_base& head, std::span<const PackValue> values, ByteView tail) {
    Bytes out(head.size() + tail.size());
    head.pack_into(out.data(), values);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!tail.empty()) std::memcpy(out.data() + head.size(), tail.data(), tail.size());
    return out;
}

// The comparison is made on signed values, so a size below the fixed part gives an empty tail
// instead of wrapping to a huge size_t: tail_len(20, 16) is 4, tail_len(10, 16) is 0.
std::size_t tail_len(long n, long fixed) { return n > fixed ? static_cast<std::size_t>(n - fixed) : 0; }

// Request heads: what pack() writes before the variable tail.
const struct_base& firmware_head() {
    // Built on the first call and shared from then on, which is why a reference can be handed out.
    // The field order is the wire order, and the value array in pack() must follow it.
    static const struct_base head("firmware",
                                  {f_uint("total", 4), f_uint("offset", 4), f_uint("id", 2), f_uint("dlen", 2)});
    return head;
}

// Returned by value because the name differs between records; it ends up in the size error of
// unpack_head(). The length field has 4 bytes here against 2 in the firmware head.
struct_base data_seg_head(const std::string& name) {
    return struct_base(name, {f_uint("total", 4), f_uint("offset", 4), f_uint("dlen", 4)});
}

const struct_base& json_piece_head() {
    static const struct_base head("resq_orv_flow_json_frame",
                                  {f_uint("total", 4), f_uint("offset", 4), f_uint("length", 4)});
    return head;
}

// Reads `head` from the front of `payload`, whose tail must then hold exactly
// the count in field `len_field`; otherwise the record-size error.
struct_base unpack_head(const struct_base& head, const char* len_field, ByteView payload) {
    const std::size_t n = head.size();
    // The clamp keeps first() inside a payload that is shorter than the head.
    struct_base r = head.unpack(payload.first(std::min(payload.size(), n)));
    const std::uint64_t need = n + r.get_uint(len_field);
    // The match is exact: with the 12-byte firmware head and dlen 100 the payload must have 112
    // bytes, and both 111 and 113 fail.
    if (payload.size() != need)
        throw ValueError(fmt::format("{}: data size {} mismatch! require {}.", head.name(), payload.size(), need));
    return r;
}

std::string text_to_zero(ByteView b) {
    // Without a zero byte, find() returns the end and the whole field is the text.
    const auto end = std::find(b.begin(), b.end(), std::uint8_t{0});
    return std::string(b.begin(), end);
}

}  // namespace

struct_int32_a::struct_int32_a() : struct_record("len_a", {f_int("status", 4), f_int("length", 4)}) {}

struct_sn_get_a::struct_sn_get_a() : struct_record("sn_a", {f_int("status", 4), f_bytes("data", SN_TEXT_LEN)}) {}

struct_mac_get_a::struct_mac_get_a() : struct_record("mac_a", {f_int("status", 4), f_bytes("addr", 6)}) {}

struct_list_cmd_get_a::struct_list_cmd_get_a(std::size_t count)
    : struct_base("list_cmd_a", {f_int("status", 4), f_uint("size", 4), f_uint_list("codes", 2, count)}) {}

struct_list_cmd_get_a struct_list_cmd_get_a::unpack(ByteView data) const {
    // The head alone decides the real layout; too few bytes for it fail with
    // the size error of the empty list.
    static const struct_list_cmd_get_a empty(0);
    if (data.size() < empty.size()) {
        struct_list_cmd_get_a r(empty);
        r.load(data);  // throws the size error
        return r;
    }
    // The size field sits behind the 4-byte status and counts codes, not bytes: a value of 3 needs
    // 8 + 2 * 3 = 14 bytes.
    const std::uint32_t count = load_le32(data.data() + 4);
    // Check the length before building anything, so that a garbage count
    // costs nothing.
    const std::uint64_t need = 8 + 2 * static_cast<std::uint64_t>(count);
    // The required size is held in 64 bits, so even the largest count cannot wrap and slip past
    // this test. Passing it also keeps first() below within the data.
    if (data.size() < need)
        throw ValueError(fmt::format("list_cmd_a: data size {} mismatch! require {}.", data.size(), need));
    struct_list_cmd_get_a r(count);
    r.load(data.first(static_cast<std::size_t>(need)));
    return r;
}

// Without a positive n the record has no json field at all, rather than an empty one, so status is
// its only field.
struct_node_get_a::struct_node_get_a(long n)
    : struct_record("node_a", n > 0 ? std::vector<FieldSpec>{f_uint("status", 4), f_bytes("json", tail_len(n, 0))}
                                    : std::vector<FieldSpec>{f_uint("status", 4)}) {}

struct_firmware::struct_firmware() : struct_record("firmware", {f_int("status", 4), f_uint("offset", 4)}) {}

// The parameters start with id, whereas the wire order is total, offset, id, dlen; the value array
// below does the reordering.
Bytes struct_firmware::pack(long id, long total, long offset, long dlen, ByteView data) {
    const struct_base& head = firmware_head();
    // The sign is tested first because a negative dlen cast to size_t would become a huge number.
    // Such a value skips the comparison and reaches the field packing unchanged.
    if (dlen >= 0 && static_cast<std::size_t>(dlen) != data.size())
        throw ValueError(fmt::format("firmware: dlen {} but {} data bytes", dlen, data.size()));
    const std::array<PackValue, 4> v{total, offset, id, dlen};
    return pack_with_tail(head, v, data);
}

SegmentRequest struct_firmware::unpack_request(ByteView payload) {
    const auto r = unpack_head(firmware_head(), "dlen", payload);
    // unpack_head() has already matched the payload size to head plus tail, so subspan() stays in
    // range. The casts lose nothing, since the fields are as wide as their target types.
    return SegmentRequest{static_cast<std::uint32_t>(r.get_uint("total")),
                          static_cast<std::uint32_t>(r.get_uint("offset")),
                          static_cast<std::uint16_t>(r.get_uint("id")), payload.subspan(firmware_head().size())};
}

struct_data_seg::struct_data_seg(std::string name)
    : struct_record(std::move(name), {f_int("status", 4), f_uint("offset", 4)}) {}

Bytes struct_data_seg::pack(long total, long offset, long dlen, ByteView data) const {
    const struct_base head = data_seg_head(name());
    if (dlen >= 0 && static_cast<std::size_t>(dlen) != data.size())
        throw ValueError(fmt::format("{}: dlen {} but {} data bytes", name(), dlen, data.size()));
    const std::array<PackValue, 3> v{total, offset, dlen};
    return pack_with_tail(head, v, data);
}

SegmentRequest struct_data_seg::unpack_request(ByteView payload) const {
    const struct_base head = data_seg_head(name());
    const auto r = unpack_head(head, "dlen", payload);
    // This head carries no id, so the shared SegmentRequest gets 0 in that place.
    return SegmentRequest{static_cast<std::uint32_t>(r.get_uint("total")),
                          static_cast<std::uint32_t>(r.get_uint("offset")), 0, payload.subspan(head.size())};
}

struct_req_orv_flow_json_frame::struct_req_orv_flow_json_frame(std::size_t json_len)
    : struct_record("resq_orv_flow_json_frame",
                    {f_uint("total", 4), f_uint("offset", 4), f_uint("length", 4), f_bytes("json", json_len)}) {}

Bytes struct_req_orv_flow_json_frame::pack(long total, long offset, ByteView json) {
    // The length comes from the view itself, so unlike the dlen of the other pack() methods it
    // cannot disagree with the data and needs no check.
    const std::array<PackValue, 3> v{total, offset, json.size()};
    return pack_with_tail(json_piece_head(), v, json);
}

JsonPieceRequest struct_req_orv_flow_json_frame::unpack_request(ByteView payload) {
    const auto r = unpack_head(json_piece_head(), "length", payload);
    return JsonPieceRequest{static_cast<std::uint32_t>(r.get_uint("total")),
                            static_cast<std::uint32_t>(r.get_uint("offset")),
                            payload.subspan(json_piece_head().size())};
}

// The 16 fixed bytes are four fields of 4 each: n = 116 leaves 100 bytes of json, and n of 16 or
// less leaves none.
struct_resq_orv_flow_json_frame::struct_resq_orv_flow_json_frame(long n)
    : struct_record("resq_orv_flow_json_frame", {f_int("status", 4), f_uint("total", 4), f_uint("offset", 4),
                                                 f_uint("length", 4), f_bytes("json", tail_len(n, 16))}) {}

// Only status precedes the JSON, hence the 4: n = 24 gives a 20-byte json field.
struct_resp_set_orv_flow_json::struct_resp_set_orv_flow_json(long n)
    : struct_record("resp_set_orv_flow_json", {f_uint("status", 4), f_bytes("json", tail_len(n, 4))}) {}

struct_node_get_q::struct_node_get_q() : struct_record("node_q", {f_bytes("target", NODE_TARGET_LEN)}) {}

Bytes struct_node_get_q::pack(ByteView target) {
    // The layout does not depend on the arguments, so one prototype serves each call.
    static const struct_node_get_q proto;
    return proto.pack_values({target});
}

std::string struct_node_get_q::unpack_target(ByteView payload) {
    static const struct_node_get_q proto;
    return text_to_zero(proto.unpack(payload).get_bytes("target"));
}

struct_node_set_q::struct_node_set_q(std::size_t json_field_len)
    : struct_record("node_q", {f_bytes("target", NODE_TARGET_LEN), f_bytes("json", json_field_len)}) {}

Bytes struct_node_set_q::pack(ByteView target, ByteView json) {
    if (json.empty()) throw ValueError("node_q: the JSON must not be empty");
    // The field is 2 to 5 bytes wider than the text: 5 bytes of JSON get a 9-byte field, 8 bytes
    // get 13. The zeros behind the text are where unpack_request() stops.
    const struct_node_set_q rec(json_field_len(json.size()));
    return rec.pack_values({target, json});
}

struct_node_set_q::Request struct_node_set_q::unpack_request(ByteView payload) {
    // The subtraction is done only when it cannot wrap. A payload of 32 bytes or fewer gets a
    // 1-byte json field instead, so the record wants 33 bytes and the sizes cannot match.
    const struct_node_set_q rec(payload.size() > NODE_TARGET_LEN ? payload.size() - NODE_TARGET_LEN : 1);
    const auto r = rec.unpack(payload);
    return Request{text_to_zero(r.get_bytes("target")), text_to_zero(r.get_bytes("json"))};
}

struct_event_stream_connected::struct_event_stream_connected()
    : struct_record("stream_connected",
                    {f_bytes("local_addr", 40), f_bytes("peer_addr", 96), f_uint("local_port", 2),
                     f_uint("peer_port", 2), f_uint("flowid", 2), f_uint("type", 1), f_uint("ip_ver", 1)}) {}

struct_event_stream_disconnected::struct_event_stream_disconnected()
    : struct_record("stream_disconnected", {f_uint("flowid", 2), f_uint("type", 1)}) {}

// ---- application-log tags ---------------------------------------------------

struct_event_app_log struct_event_app_log::unpack(ByteView data) {
    // Each round reads a 4-byte tag header, works out how many bytes the value takes and checks
    // that they are there. A tag joins the list only at the end of its round, so a break leaves
    // nothing half read in it.
    struct_event_app_log log;
    std::size_t pos = 0;
    // Captures pos by reference, so the result follows each advance. It cannot wrap, because pos
    // moves only after a check that enough bytes are left.
    const auto left = [&] { return data.size() - pos; };
    while (pos < data.size()) {
        if (left() < 4) {
            log.truncated = true;
            break;
        }
        AppLogTag tag;
        tag.type = load_le16(data.data() + pos);
        tag.length = load_le16(data.data() + pos + 2);
        // The top 4 bits pick the form of the value and the low 12 are the tag type: type 0x2005
        // gives value type 2, a 4-byte number, and tag type 5.
        tag.value_type = tag.type >> 12;
        tag.tag_type = tag.type & 0x0FFF;
        pos += 4;
        std::size_t take = 0;
        if (tag.value_type <= 3) {
            take = std::size_t{1} << tag.value_type;  // 1, 2, 4, 8 bytes; `length` does not advance
        } else {
            take = tag.length;
        }
        // A tag's length may claim more than is left, so this test must come before subspan().
        if (left() < take) {
            log.truncated = true;
            break;
        }
        const ByteView field = data.subspan(pos, take);
        pos += take;
        if (tag.value_type <= 3) {
            std::uint64_t v = 0;
            // Runs from the last byte to the first because the number is little-endian: bytes 34
            // 12 give 0x12, then 0x1234. Testing i-- > 0 lets the unsigned index end after 0
            // without wrapping inside the loop.
            for (std::size_t i = take; i-- > 0;) v = (v << 8) | field[i];
            tag.value = v;
        } else if (tag.value_type == 4) {
            // Copied, so the log does not depend on the payload buffer afterwards.
            tag.value = Bytes(field.begin(), field.end());
        } else if (tag.value_type == 5) {
            // The text within its field: zero bytes around it are padding.
            std::size_t b = 0, e = field.size();
            while (b < e && field[b] == 0) ++b;
            while (e > b && field[e - 1] == 0) --e;
            const ByteView text = field.subspan(b, e - b);
            // Text that does not decode is kept as bytes, already stripped of its padding, so one
            // bad string does not cost the rest of the list.
            try {
                tag.value = decode_utf8(text);
            } catch (const DecodeError&) {
                tag.value = Bytes(text.begin(), text.end());
            }
        }
        // Value types above 5 arrive here with the value still unset, which str() prints as None.
        log.tags.push_back(std::move(tag));
    }
    return log;
}

std::string struct_event_app_log::str() const {
    // Builds text such as app_log(tag(type=8193, length=2, value_type=2, tag_type=1, value=7)).
    // The truncated flag does not show in it.
    std::string out = std::string(NAME) + "(";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const auto& t = tags[i];
        if (i) out += ", ";
        out += fmt::format("tag(type={}, length={}, value_type={}, tag_type={}, value=", t.type, t.length, t.value_type,
                           t.tag_type);
        if (const auto* n = std::get_if<std::uint64_t>(&t.value)) out += std::to_string(*n);
        else if (const auto* b = std::get_if<Bytes>(&t.value)) out += bytes_repr(*b);
        else if (const auto* s = std::get_if<std::string>(&t.value)) out += "'" + *s + "'";
        else out += "None";
        out += ')';
    }
    out += ')';
    return out;
}

std::string to_text(const struct_event_app_log& log) { return log.str(); }

}  // namespace qzbp
