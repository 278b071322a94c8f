// The device's frame loop and sessions: input is buffered per peer, cut into
// frames (or searched for the handshake in plain mode) and every request is
// handed to the command table.
#include "sim_device.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "frame_log.hpp"
#include "protocol/code_tables.hpp"
#include "protocol/frame_codec.hpp"
#include "sim_commands.hpp"
#include "sim_state.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/time.hpp"
#include "toolkit/version.hpp"

namespace qzbp::sim {

namespace {

// A frame that has not completed within this time is given up, so that a
// lying length cannot hold the input back for ever.
constexpr double PARTIAL_TIMEOUT_MS = 2000;
// Sessions kept per device; the least recently heard peer is forgotten first.
constexpr std::size_t MAX_SESSIONS = 64;
constexpr std::size_t SESSION_INPUT_MAX = 2 * 65540;
constexpr int APP_LOG_BURST = 1;

}  // namespace

ServerMode server_mode_of(std::string_view version) {
    if (version_compare(version, "0.1.4") != 1) return ServerMode::V0_1_4;
    if (version_compare(version, "1.1.0") == 2) return ServerMode::V1_0_x;
    return ServerMode::Current;
}

SimDevice::SimDevice(SimConfig cfg)
    : cfg_(std::move(cfg)), mode_(server_mode_of(cfg_.server_version)), st_(std::make_unique<State>()) {
    if (cfg_.mfu < 64 || cfg_.mfu > 65539) throw ValueError("mfu must be 64 to 65539");
    if (cfg_.mtu < 16) throw ValueError("mtu must be at least 16");
    st_->sn = cfg_.sn;
    st_->netif = cfg_.netif;
    st_->mac_hex = sim_mac_text(cfg_.mac, "");
    st_->frame_mode = mode_ == ServerMode::Current;
    sim_reset_config(*st_, cfg_, mode_);
    if (!cfg_.root.empty()) st_->sandbox = std::make_unique<SimSandbox>(cfg_.root);
}

SimDevice::~SimDevice() = default;

std::string SimDevice::service_info() const { return st_->sysinfo.dump(); }
std::string SimDevice::password() const { return st_->password; }
std::string SimDevice::sn() const { return st_->sn; }

Bytes SimDevice::last_upload(std::string_view cmd) const {
    const auto it = st_->uploads.find(cmd);
    return it == st_->uploads.end() ? Bytes{} : it->second;
}

std::string SimDevice::json_state(std::string_view what) const {
    if (what == "sysinfo") return st_->sysinfo.dump();
    if (what == "netconf") return st_->netconf.dump();
    if (what == "iotconf") return st_->iotconf.dump();
    if (what == "debug") return st_->debug.dump();
    if (what == "nodes") return st_->nodes.dump();
    if (what == "repo") return st_->repo.dump();
    if (what == "graphs") return st_->graphs.dump();
    if (what == "packages") return st_->packages.dump();
    return {};
}

SimDevice::Session& SimDevice::session(std::string_view peer) {
    auto& list = st_->sessions;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s->peer == peer; });
    if (it == list.end()) {
        if (list.size() >= MAX_SESSIONS) list.pop_back();
        auto s = std::make_unique<Session>();
        s->peer = std::string(peer);
        s->app_log_flags = cfg_.app_log_flags;
        s->next_app_log = time_now_ms() + cfg_.app_log_period_ms;
        list.push_front(std::move(s));
    } else if (it != list.begin()) {
        list.splice(list.begin(), list, it);
    }
    return *list.front();
}

bool SimDevice::handshake(Session& s, std::size_t limit, std::vector<SimOut>& out) {
    // Servers before 1.1.0 switch into frame mode on the sync bytes, also
    // when they are in it already (the client cannot know).
    if (mode_ == ServerMode::Current) return false;
    static const Bytes sync = to_bytes(HANDSHAKE_SYNC);
    const auto end = s.in.begin() + static_cast<long>(limit);
    const auto pos = std::search(s.in.begin(), end, sync.begin(), sync.end());
    if (pos == end) return false;
    if (cfg_.log) cfg_.log->raw(st_->mac_hex, "rx", sync);
    s.in.erase(s.in.begin(), pos + static_cast<long>(sync.size()));
    st_->frame_mode = true;
    const Bytes reply = to_bytes(HANDSHAKE_REPLY);
    if (cfg_.log) cfg_.log->raw(st_->mac_hex, "tx", reply);
    out.push_back({reply, cfg_.faults.delay_ms});
    return true;
}

void SimDevice::request(Session& s, ByteView frame, std::vector<SimOut>& out) {
    const auto head = qz_header_decode(frame);
    // Requests only: command kind on channel 0, role bit clear.
    if (!head || !head->is_cmd() || head->isresp) return;
    ++st_->rx_frames;
    SimRequest r{*this, *st_, s, out, head->id, head->isset, head->seq, head->flowid, qz_cmd_payload_view(frame),
                 false};
    if (frame.size() > static_cast<std::size_t>(cfg_.mfu)) return r.answer(QZBP_STATUS_LONG);
    if (cfg_.answer_retries_from_cache) {
        // A retry: the same frame, sequence and all, once more.
        if (s.last_answer && std::equal(frame.begin(), frame.end(), s.last_request.begin(), s.last_request.end()))
            return r.answer_payload(*s.last_answer);
        s.last_request.assign(frame.begin(), frame.end());
        s.last_answer.reset();
    }
    try {
        sim_dispatch(r);
    } catch (const std::exception&) {
        // Undecodable arguments (bad UTF-8, values out of range, short records).
        if (!r.answered) r.answer(QZBP_STATUS_INVAL);
    }
}

std::vector<SimOut> SimDevice::on_bytes(std::string_view peer, ByteView data) {
    std::vector<SimOut> out;
    Session& s = session(peer);
    const double now = time_now_ms();
    if (!s.in.empty() && now - s.partial_since > PARTIAL_TIMEOUT_MS) s.in.clear();
    // A whole valid frame arriving on its own ends a frame left incomplete
    // (a lying length), rather than waiting behind it.
    if (!s.in.empty() && st_->frame_mode && qz_verify_checksum(data)) s.in.clear();
    if (s.in.empty()) s.partial_since = now;
    s.in.insert(s.in.end(), data.begin(), data.end());
    if (s.in.size() > SESSION_INPUT_MAX) s.in.erase(s.in.begin(), s.in.end() - static_cast<long>(SESSION_INPUT_MAX));

    const std::size_t sync_len = HANDSHAKE_SYNC.size();
    // Plain mode ignores everything but the sync; keep a tail that may start it.
    auto keep_sync_tail = [&] {
        if (s.in.size() > sync_len) s.in.erase(s.in.begin(), s.in.end() - static_cast<long>(sync_len - 1));
    };
    for (;;) {
        if (!st_->frame_mode) {
            if (handshake(s, s.in.size(), out)) continue;
            keep_sync_tail();
            break;
        }
        const auto tag = std::find(s.in.begin(), s.in.end(), QZ_TAG_VAL);
        const auto skip = static_cast<std::size_t>(tag - s.in.begin());
        if (skip >= sync_len && handshake(s, skip, out)) continue;
        if (tag == s.in.end()) {
            keep_sync_tail();
            break;
        }
        s.in.erase(s.in.begin(), tag);
        const auto total = qz_frame_size(s.in);
        if (!total) break;
        if (*total < QZ_WRAP_LEN) {
            s.in.erase(s.in.begin());
            continue;
        }
        if (s.in.size() < *total) break;
        const Bytes frame(s.in.begin(), s.in.begin() + static_cast<long>(*total));
        const std::size_t secret = cfg_.log ? sim_secret_offset(frame, mode_ != ServerMode::Current) : 0;
        if (!qz_verify_checksum(frame)) {
            if (cfg_.log) cfg_.log->frame(st_->mac_hex, "rx", frame, "checksum", secret);
            s.in.erase(s.in.begin());  // resynchronise on the next tag
            continue;
        }
        s.in.erase(s.in.begin(), s.in.begin() + static_cast<long>(*total));
        s.partial_since = now;
        if (cfg_.log) cfg_.log->frame(st_->mac_hex, "rx", frame, {}, secret);
        request(s, frame, out);
    }
    return out;
}

std::vector<std::pair<std::string, SimOut>> SimDevice::tick(double now_ms) {
    std::vector<std::pair<std::string, SimOut>> result;
    for (auto& sp : st_->sessions) {
        Session& s = *sp;
        if (s.app_log_flags == 0 || now_ms < s.next_app_log) continue;
        s.next_app_log = now_ms + cfg_.app_log_period_ms;
        for (int i = 0; i < APP_LOG_BURST; ++i) {
            const std::string msg = fmt::format("qzbps-sim log line {}", ++s.app_log_count);
            if (!s.app_log_filter.empty() && msg.find(s.app_log_filter) == std::string::npos) continue;
            Bytes frame = qz_pack_event(qz_event_id("APP_LOG_COLLECTOR"), sim_app_log_tags(now_ms - st_->boot_ms, msg),
                                        event_seq_++);
            ++events_;
            ++st_->tx_frames;
            if (cfg_.log) cfg_.log->frame(st_->mac_hex, "tx", frame);
            result.emplace_back(s.peer, SimOut{std::move(frame), 0});
        }
    }
    return result;
}

}  // namespace qzbp::sim
