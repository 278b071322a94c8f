// Uploads and firmware: segmented FIRMWARE and DOWNLOAD_ORV_FLOW_GRAPH
// images, FIRMWARE_KEY and CHIP_KEY data segments, and FIRMWARE_CLEAR.
// One upload at a time per device (one flash area).
#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "protocol/payloads.hpp"
#include "sim_commands.hpp"
#include "sim_firmware_install.hpp"
#include "sim_flow_engine.hpp"
#include "toolkit/print.hpp"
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

// AnswerForms::save_uploads: what arrived, for a test to compare with what
// was sent. A file that cannot be written is reported and the upload stands.
void save_upload(const SimRequest& r, const std::string& name, const Bytes& data) {
    const std::string& dir = r.cfg().forms.save_uploads;
    if (dir.empty()) return;
    const std::string path = fmt::format("{}/{}_{}.bin", dir, r.st.mac_hex, name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) print_warn("cannot save the upload to", path);
}

// AnswerForms::upload_resume: a first segment of the image that an
// unfinished upload (of any peer) was taking, same command, size and id,
// continues that upload: the answer asks for the offset where it stopped.
bool resume(SimRequest& r, const SegmentRequest& seg) {
    for (auto& other : r.st.sessions) {
        const Bytes& held = other->up_data;
        if (other->up_cmd != r.id || other->up_total != seg.total || other->up_id != seg.id ||
            held.size() <= seg.data.size() || !std::equal(seg.data.begin(), seg.data.end(), held.begin()))
            continue;
        if (other.get() != &r.s) {
            r.s.up_cmd = r.id;
            r.s.up_total = other->up_total;
            r.s.up_id = other->up_id;
            r.s.up_data = std::move(other->up_data);
            other->up_cmd = -1;
            other->up_data.clear();
        }
        r.s.up_high = r.s.up_prev = static_cast<std::uint32_t>(r.s.up_data.size());
        reply(r, QZBP_STATUS_OK, static_cast<std::uint32_t>(r.s.up_data.size()));
        return true;
    }
    return false;
}

// AnswerForms::upload_rewind_every: every k-th segment that takes the
// upload beyond its furthest point so far is dropped with the segment
// before it, and the answer asks for that one's offset again (the
// segment's own offset when the one before started the image). Each point
// is taken back once, so the upload still ends.
bool rewind(SimRequest& r, const SegmentRequest& seg) {
    auto& s = r.s;
    const long every = r.cfg().forms.upload_rewind_every;
    const auto end = static_cast<std::uint32_t>(seg.offset + seg.data.size());
    const std::uint32_t prev = s.up_prev;
    s.up_prev = static_cast<std::uint32_t>(seg.offset);
    if (every <= 0 || end <= s.up_high) return false;
    s.up_high = end;
    if (++s.up_fresh % every != 0 || seg.offset == 0) return false;
    const std::uint32_t back = prev > 0 ? prev : static_cast<std::uint32_t>(seg.offset);
    s.up_data.resize(back);
    reply(r, QZBP_STATUS_OK, back);
    return true;
}

void segment(SimRequest& r, const std::optional<SegmentRequest>& seg, bool firmware_layout) {
    auto& s = r.s;
    if (!seg || seg->data.empty()) return reply(r, QZBP_STATUS_INVAL, taken(r));
    if (seg->total == 0 || seg->total > static_cast<std::uint64_t>(r.cfg().max_upload))
        return reply(r, QZBP_STATUS_LONG, 0);
    if (seg->offset == 0) {
        if (r.cfg().forms.upload_resume && resume(r, *seg)) return;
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
        s.up_high = s.up_prev = 0;
        s.up_fresh = 0;
    } else if (s.up_cmd != r.id || seg->total != s.up_total || seg->offset != s.up_data.size() ||
               (firmware_layout && seg->id != s.up_id)) {
        return reply(r, QZBP_STATUS_OFFSET, taken(r));
    }
    if (static_cast<std::uint64_t>(seg->offset) + seg->data.size() > seg->total)
        return reply(r, QZBP_STATUS_INVAL, seg->offset);
    if (rewind(r, *seg)) return;
    s.up_data.insert(s.up_data.end(), seg->data.begin(), seg->data.end());
    const auto next = static_cast<std::uint32_t>(s.up_data.size());
    reply(r, QZBP_STATUS_OK, next);
    if (next != s.up_total) return;
    const std::string name(qz_cmd_find_by_val(r.id)->name);
    if (r.id == qz_cmd_id("DOWNLOAD_ORV_FLOW_GRAPH"))
        r.event(qz_event_id("UPGRADE_ORV_FLOW_GRAPH"),
                sim_flow_package(r.st, static_cast<std::uint16_t>(s.up_id), s.up_data));
    save_upload(r, name, s.up_data);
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
