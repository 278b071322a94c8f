#include "sim_request.hpp"

#include <algorithm>

#include "frame_log.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/payloads.hpp"
#include "toolkit/rbuffer.hpp"
#include "toolkit/wbuffer.hpp"

namespace qzbp::sim {

namespace {

Bytes status_payload(std::int32_t status, ByteView extra) {
    WBuffer w;
    w.write_int32(status);
    w.write_binary(extra);
    return std::move(w.data);
}

}  // namespace

double SimRequest::now() { return time_now_ms(); }

void SimRequest::answer(std::int32_t status, ByteView extra) {
    answered = true;
    Bytes pl = status_payload(status, extra);
    if (pl.size() > QZ_MAX_PAYLOAD_LEN) pl = status_payload(QZBP_STATUS_LONG, {});
    if (cfg().answer_retries_from_cache) s.last_answer = pl;
    answer_payload(std::move(pl));
}

void SimRequest::answer_payload(Bytes pl) {
    answered = true;
    const long n = ++d.answers_;
    const FaultConfig& f = cfg().faults;
    std::string fault;
    if (n <= f.drop_first || (f.drop_every > 0 && n % f.drop_every == 0)) fault = "drop";
    int aseq = (seq + 1) & 0xFF;
    if (f.stale_every > 0 && n % f.stale_every == 0) {
        aseq = seq;
        fault = "stale";
    }
    Bytes frame = qz_pack_cmd(id, pl, true, isset, flowid, aseq, 0);
    if (fault != "drop" && f.corrupt_every > 0 && n % f.corrupt_every == 0) {
        frame.back() ^= 0x5A;
        fault = "corrupt";
    }
    if (fault != "drop" && f.interleave_events) {
        // An event nobody waits for: a stream of the device closing.
        static const Bytes closed = [] {
            const struct_event_stream_disconnected rec;
            return rec.pack_values({1, 0});
        }();
        emit_event(qz_event_id("STREAM_DISCONNECTED"), closed, f.delay_ms);
    }
    if (cfg().log) cfg().log->frame(st.mac_hex, "tx", frame, fault);
    if (fault == "drop") return;
    ++st.tx_frames;
    out.push_back({std::move(frame), f.delay_ms});
}

void SimRequest::answer_json(const json& j) {
    switch (cfg().faults.json_answer) {
        case JsonAnswerFault::Garbage: return answer(QZBP_STATUS_OK, sim_str_z("{\"broken\": [1, 2,"));
        case JsonAnswerFault::Empty: return answer(QZBP_STATUS_OK, sim_str_z(""));
        case JsonAnswerFault::None: break;
    }
    answer(QZBP_STATUS_OK, sim_str_z(j.dump()));
}

void SimRequest::emit_event(int evt_id, ByteView pl, double delay) {
    Bytes frame = qz_pack_event(evt_id, pl, d.event_seq_++);
    ++d.events_;
    ++st.tx_frames;
    if (cfg().log) cfg().log->frame(st.mac_hex, "tx", frame);
    out.push_back({std::move(frame), delay});
}

void SimRequest::event(int evt_id, std::int32_t status, ByteView extra, double extra_delay) {
    emit_event(evt_id, status_payload(status, extra), cfg().event_delay_ms + cfg().faults.delay_ms + extra_delay);
}

std::size_t SimRequest::piece_max() const {
    const auto frame_max = static_cast<std::size_t>(std::max(16, cfg().mfu - 40));
    const std::size_t asked = cfg().flow.piece_max;
    return asked == 0 ? frame_max : std::min(asked, frame_max);
}

void SimRequest::send_json(int evt_id, const std::string& text, bool direct) {
    const Bytes t = sim_str_z(text);
    const JsonPieceFault fault = cfg().flow.piece_fault;
    const auto total =
        fault == JsonPieceFault::HugeTotal ? std::uint32_t{0xFFFFFFF0} : static_cast<std::uint32_t>(t.size());
    auto piece = [&](std::size_t off, std::size_t len) {
        WBuffer w;
        w.write_uint32(total);
        w.write_uint32(static_cast<std::int64_t>(off));
        w.write_uint32(static_cast<std::int64_t>(len));
        w.write_binary(ByteView(t).subspan(off, len));
        return std::move(w.data);
    };
    if (direct && t.size() <= piece_max()) {
        answer(QZBP_STATUS_OK, piece(0, t.size()));
        return;
    }
    answer(QZBP_STATUS_WAIT_ACK);
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    for (std::size_t off = 0; off < t.size(); off += piece_max())
        pieces.emplace_back(off, std::min(piece_max(), t.size() - off));
    if (pieces.size() >= 2) {
        if (fault == JsonPieceFault::Reorder) std::swap(pieces[0], pieces[1]);
        if (fault == JsonPieceFault::Gap) pieces.erase(pieces.begin() + 1);
        if (fault == JsonPieceFault::Stall) pieces.pop_back();
    }
    int i = 0;
    for (const auto& [off, len] : pieces) event(evt_id, QZBP_STATUS_OK, piece(off, len), i++ * 0.01);
}

std::optional<std::string> SimRequest::str_arg(RBuffer& r) {
    auto v = r.read_str();
    if (!v) answer(QZBP_STATUS_INVAL);
    return v;
}

std::optional<json> SimRequest::json_arg(bool must_be_object) {
    RBuffer r(payload);
    const auto text = r.read_str();
    if (!text) {
        answer(QZBP_STATUS_INVAL);
        return std::nullopt;
    }
    auto j = sim_parse_json(*text);
    if (!j || (must_be_object && !j->is_object())) {
        answer(QZBP_STATUS_INVAL);
        return std::nullopt;
    }
    return j;
}

std::string_view SimRequest::login_key() const { return old_server() ? DEVICE_WIDE : std::string_view(s.peer); }

bool SimRequest::holds_login() const {
    return st.login_peer == login_key() && (st.login_expire == 0 || now() <= st.login_expire);
}

namespace {

// Nesting depth of arrays and objects, strings skipped; stops past `max`.
bool nesting_within(std::string_view text, std::size_t max) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace

std::optional<json> sim_parse_json(std::string_view text) {
    if (!nesting_within(text, SIM_MAX_JSON_DEPTH)) return std::nullopt;
    json j = json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

Bytes sim_str_z(std::string_view text) {
    Bytes b(text.begin(), text.end());
    b.push_back(0);
    return b;
}

std::string sim_cut_zero(ByteView b) {
    const auto end = std::find(b.begin(), b.end(), 0);
    return std::string(b.begin(), end);
}

std::vector<std::string> sim_split_names(const std::string& names) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= names.size()) {
        std::size_t end = names.find(';', pos);
        if (end == std::string::npos) end = names.size();
        if (end > pos) out.push_back(names.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

}  // namespace qzbp::sim
