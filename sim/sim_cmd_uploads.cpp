// Uploads and firmware: segmented FIRMWARE and DOWNLOAD_ORV_FLOW_GRAPH
// images, FIRMWARE_KEY and CHIP_KEY data segments, and FIRMWARE_CLEAR.
// One upload at a time per device (one flash area).
#include "protocol/payloads.hpp"
#include "sim_commands.hpp"
#include "sim_firmware_install.hpp"
#include "sim_flow_engine.hpp"
#include "toolkit/wbuffer.hpp"

namespace qzbp::sim {

namespace {

void reply(SimRequest& r, std::int32_t status, std::uint32_t next) {
    WBuffer w;
    w.write_uint32(next);
    r.answer(status, w.data);
}

// Bytes taken so far of this command's upload (0 when another is running).
std::uint32_t taken(const SimRequest& r) {
    return static_cast<std::uint32_t>(r.s.up_cmd == r.id ? r.s.up_data.size() : 0);
}

void segment(SimRequest& r, const std::optional<SegmentRequest>& seg, bool firmware_layout) {
    auto& s = r.s;
    if (!seg || seg->data.empty()) return reply(r, QZBP_STATUS_INVAL, taken(r));
    if (seg->total == 0 || seg->total > static_cast<std::uint64_t>(r.cfg().max_upload))
        return reply(r, QZBP_STATUS_LONG, 0);
    if (seg->offset == 0) {
        // A new upload ends any other client's, which also bounds the memory held.
        for (auto& other : r.st.sessions) {
            other->up_cmd = -1;
            other->up_data.clear();
            other->up_data.shrink_to_fit();
        }
        s.up_cmd = r.id;
        s.up_total = seg->total;
        s.up_id = seg->id;
        s.up_data.clear();
    } else if (s.up_cmd != r.id || seg->total != s.up_total || seg->offset != s.up_data.size() ||
               (firmware_layout && seg->id != s.up_id)) {
        return reply(r, QZBP_STATUS_OFFSET, taken(r));
    }
    if (static_cast<std::uint64_t>(seg->offset) + seg->data.size() > seg->total)
        return reply(r, QZBP_STATUS_INVAL, seg->offset);
    s.up_data.insert(s.up_data.end(), seg->data.begin(), seg->data.end());
    const auto next = static_cast<std::uint32_t>(s.up_data.size());
    reply(r, QZBP_STATUS_OK, next);
    if (next != s.up_total) return;
    const std::string name(qz_cmd_find_by_val(r.id)->name);
    if (r.id == qz_cmd_id("DOWNLOAD_ORV_FLOW_GRAPH"))
        r.event(qz_event_id("UPGRADE_ORV_FLOW_GRAPH"), sim_flow_package(r.st, static_cast<std::uint16_t>(s.up_id), s.up_data));
    Bytes& done = r.st.uploads[name] = std::move(s.up_data);
    s.up_data.clear();
    s.up_cmd = -1;
    if (r.id == qz_cmd_id("FIRMWARE"))
        return r.event(qz_event_id("FIRMWARE_UPGRADE"), sim_firmware_install(r, done, s.up_id));
    sim_upload_save(r, name, done);
}

template <typename Unpack>
std::optional<SegmentRequest> decoded(Unpack&& unpack) {
    try {
        return unpack();
    } catch (const std::exception&) {
        return std::nullopt;  // not a whole segment
    }
}

}  // namespace

void cmd_firmware_segment(SimRequest& r) {
    segment(r, decoded([&] { return struct_firmware::unpack_request(r.payload); }), true);
}

void cmd_key_segment(SimRequest& r) {
    static const struct_data_seg layout;
    segment(r, decoded([&] { return layout.unpack_request(r.payload); }), false);
}

void cmd_firmware_clear(SimRequest& r) {
    if (!r.json_arg(false)) return;
    json cleared = json::array();
    for (const auto& [k, v] : r.st.uploads) cleared.push_back(k);
    r.st.uploads.clear();
    r.answer_json(json{{"cleared", cleared}});
}

}  // namespace qzbp::sim
