// Frame verification and payload extraction on arbitrary bytes. A frame that
// passes the check must come out of the codec again byte for byte when it is
// rebuilt from its own header fields.
#include <cstddef>
#include <cstdint>

#include "protocol/frame_codec.hpp"
#include "protocol_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qzbp;
    using fuzz::check;
    fuzz::quiet();
    const ByteView in(data, size);

    const bool ok = qz_verify_checksum(in);
    const Bytes payload = qz_cmd_payload_get(in);
    check(payload.size() == (size > QZ_WRAP_LEN ? size - QZ_WRAP_LEN : 0));
    (void)qz_unpack_data(in);
    const long at = qz_find_header(in, size ? data[0] % (size + 1) : 0);
    check(at < 0 || (static_cast<std::size_t>(at) < size && data[at] == QZ_TAG_VAL));

    // The header decoder agrees with the header records on any bytes.
    const auto head = qz_header_decode(in);
    check(head.has_value() == (size >= QZ_TRANS_HEADER_LEN));
    if (head) {
        const auto th = struct_trans_header().unpack(in.first(QZ_TRANS_HEADER_LEN));
        check(head->magic == th.magic() && head->length == th.length() && head->seq == th.sequence());
        check(head->kind == (th.ch_type() & 15) && head->channel == (th.ch_type() >> 4));
        check(qz_frame_size(in) == head->total());
        check(head->has_kind_header == (size >= QZ_DATA_PKT_HEADER_LEN));
        if (head->has_kind_header && head->kind == QZ_TRANS_TYPE_CMD) {
            const auto ch = struct_cmd_header().unpack(in.subspan(8, 4));
            check(head->id == ch.id() && head->isresp == ch.isresp() && head->isset == ch.isset());
        }
    }
    check(qz_frame_status(in).has_value() == (size >= QZ_RESPOND_ACK_LEN));

    if (!ok) return 0;
    check(size >= QZ_WRAP_LEN && data[0] == QZ_TAG_VAL);
    const auto th = struct_trans_header().unpack(in.first(QZ_TRANS_HEADER_LEN));
    check(th.length() + QZ_TRANS_HEADER_TILL_LEN == size);
    // Rebuild frames of this program's own shape (channel 0, reserved 0).
    if (th.get_uint("reserved") != 0 || (th.ch_type() >> 4) != 0) return 0;
    const int kind = th.ch_type() & 15;
    if (kind == QZ_TRANS_TYPE_CMD) {
        const auto ch = struct_cmd_header().unpack(in.subspan(8, 4));
        const Bytes again =
            qz_pack_cmd(ch.id(), payload, ch.isresp(), ch.isset(), ch.flowid(), th.sequence(), th.flowctrl());
        check(again == Bytes(in.begin(), in.end()));
    } else if (kind == QZ_TRANS_TYPE_DATA) {
        const auto dh = struct_data_header().unpack(in.subspan(8, 4));
        if (dh.length() != payload.size()) return 0;
        const Bytes again = qz_pack_data(payload, dh.flowid(), th.sequence(), th.flowctrl());
        check(again == Bytes(in.begin(), in.end()));
        check(qz_unpack_data(in) == payload);
    } else if (kind == QZ_TRANS_TYPE_EVENT) {
        const auto eh = struct_event_header().unpack(in.subspan(8, 4));
        if (eh.length() != payload.size()) return 0;
        check(qz_pack_event(eh.id(), payload, th.sequence(), th.flowctrl()) == Bytes(in.begin(), in.end()));
    }
    return 0;
}
