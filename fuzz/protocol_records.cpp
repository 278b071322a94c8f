// Record unpacking, the command-list unpack, the application-log tag parser
// and the status decoder on arbitrary bytes. Failures must be the record-size
// error; anything else (a crash, another exception) is a finding.
#include <cstddef>
#include <cstdint>

#include "protocol/code_tables.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/payloads.hpp"
#include "toolkit/errors.hpp"
#include "protocol_fuzz.hpp"

namespace {

using qzbp::fuzz::check;

// Unpacks `in` with `rec`; succeeds exactly when the size matches.
template <typename Record>
void try_unpack(const Record& rec, qzbp::ByteView in) {
    try {
        const auto r = rec.unpack(in);
        check(in.size() == rec.size());
        check(!r.str().empty());
    } catch (const qzbp::ValueError&) {
        check(in.size() != rec.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qzbp;
    using fuzz::check;
    fuzz::quiet();
    if (size == 0) return 0;
    const ByteView in(data + 1, size - 1);
    const long n = static_cast<long>(in.size());
    switch (data[0] % 8) {
        case 0: {
            try {
                const auto list = struct_list_cmd_get_a().unpack(in);
                check(8 + 2 * list.codes().size() <= in.size());
                check(list.codes().size() == list.get_uint("size"));
            } catch (const ValueError&) {}
            break;
        }
        case 1: {
            const auto log = struct_event_app_log::unpack(in);
            check(log.tags.size() <= in.size() / 4 + 1);
            (void)log.str();
            break;
        }
        case 2:
            try {
                (void)status_get(in, data[0] & 8);
                check(in.size() >= 4);
            } catch (const ValueError&) {
                check(in.size() < 4);
            }
            break;
        case 3:
            try_unpack(struct_node_get_a(n - 4), in);
            try_unpack(struct_resq_orv_flow_json_frame(n), in);
            try_unpack(struct_resp_set_orv_flow_json(n), in);
            break;
        case 4:
            try_unpack(struct_event_stream_connected(), in);
            try_unpack(struct_event_stream_disconnected(), in);
            try_unpack(struct_sn_get_a(), in);
            try_unpack(struct_mac_get_a(), in);
            break;
        case 5:
            try_unpack(struct_int32_a(), in);
            try_unpack(struct_firmware(), in);
            try_unpack(struct_data_seg("CHIP_KEY"), in);
            try_unpack(struct_trans_header(), in);
            try_unpack(struct_event_ack(), in);
            break;
        case 6:
            // Request packs of fuzzed contents must give the documented sizes.
            if (!in.empty()) {
                const Bytes q = struct_node_set_q::pack(in.first(in.size() / 2), in);
                check(q.size() == NODE_TARGET_LEN + struct_node_set_q::json_field_len(in.size()));
            }
            check(struct_req_orv_flow_json_frame::pack(1, 0, in).size() == 12 + in.size());
            // The device's request decoders: a whole request or the size error.
            try {
                const auto seg = struct_firmware::unpack_request(in);
                check(seg.data.size() + 12 == in.size());
            } catch (const ValueError&) {}
            try {
                const auto seg = struct_data_seg("FIRMWARE_KEY").unpack_request(in);
                check(seg.data.size() + 12 == in.size());
            } catch (const ValueError&) {}
            try {
                const auto piece = struct_req_orv_flow_json_frame::unpack_request(in);
                check(piece.json.size() + 12 == in.size());
            } catch (const ValueError&) {}
            try {
                const auto q = struct_node_set_q::unpack_request(in);
                check(in.size() > NODE_TARGET_LEN && q.target.size() <= NODE_TARGET_LEN);
            } catch (const ValueError&) {
                check(in.size() <= NODE_TARGET_LEN);
            }
            try {
                check(struct_node_get_q::unpack_target(in).size() <= NODE_TARGET_LEN);
                check(in.size() == NODE_TARGET_LEN);
            } catch (const ValueError&) {
                check(in.size() != NODE_TARGET_LEN);
            }
            break;
        default:
            try_unpack(struct_cmd_header(), in);
            try_unpack(struct_data_header(), in);
            try_unpack(struct_event_header(), in);
            break;
    }
    return 0;
}
