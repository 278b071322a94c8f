#include "sim_ovis.hpp"

#include <algorithm>
#include <cstdio>

#include "sim_sandbox.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/time.hpp"

namespace qzbp::sim {

namespace {

constexpr std::size_t MAX_PEERS = 1024;
constexpr std::size_t MAX_PEER_INPUT = 2 * (OVIS_PAYLOAD_MAX + OVIS_HEADER_LEN);
constexpr double PARTIAL_TIMEOUT_MS = 2000;

// Text into a zero-padded field of `len` bytes (cut to leave a zero).
void put_field(Bytes& out, std::string_view text, std::size_t len) {
    const std::size_t n = std::min(text.size(), len - 1);
    out.insert(out.end(), text.begin(), text.begin() + static_cast<long>(n));
    out.insert(out.end(), len - n, 0);
}

}  // namespace

Bytes sim_report(const SimDevice& dev) {
    const SimConfig& cfg = dev.config();
    switch (cfg.report_form) {
        case ReportForm::Empty: return ovis_report_make(cfg.mac, "");
        case ReportForm::MacOnly: {
            Bytes rec;
            put_field(rec, "qzbp", 32);
            rec.insert(rec.end(), cfg.mac.begin(), cfg.mac.end());
            put_field(rec, dev.sn(), 34);
            return ovis_packet_build(OVIS_CODE_REPORT_MAC, cfg.mac, rec);
        }
        case ReportForm::BadJson: return ovis_report_make(cfg.mac, "{\"qzbps_server\": not json");
        case ReportForm::ShortMac: {
            Bytes rec;
            put_field(rec, "qzbp", 32);
            rec.insert(rec.end(), cfg.mac.begin(), cfg.mac.end());
            rec.resize(40, 0);
            return ovis_packet_build(OVIS_CODE_REPORT_MAC, cfg.mac, rec);
        }
        case ReportForm::Service: break;
    }
    return ovis_report_make(cfg.mac, dev.service_info());
}

bool SimOvisHub::query_allowed(PeerBuf& pb, double now) {
    if (now - pb.query_window >= 1000) {
        pb.query_window = now;
        pb.window_queries = 0;
    }
    if (pb.window_queries >= QUERIES_PER_PEER_PER_S) return false;
    ++pb.window_queries;
    return true;
}

std::uint64_t SimOvisHub::key(const std::uint8_t* mac) {
    std::uint64_t k = 0;
    for (int i = 0; i < 6; ++i) k = (k << 8) | mac[i];
    return k;
}

SimDevice& SimOvisHub::add(std::unique_ptr<SimDevice> device) {
    const auto k = key(device->config().mac.data());
    if (by_mac_.count(k)) throw ValueError("duplicate device MAC");
    by_mac_[k] = device.get();
    devices_.push_back(std::move(device));
    return *devices_.back();
}

void SimOvisHub::wrap(const SimDevice& dev, std::vector<SimOut>& outs) {
    for (auto& o : outs) o.bytes = ovis_packet_make(OVIS_CODE_DATA, dev.config().mac, o.bytes);
}

std::vector<SimOut> SimOvisHub::on_bytes(const std::string& peer, ByteView data) {
    std::vector<SimOut> result;
    const double now = time_now_ms();
    auto it = peers_.find(peer);
    if (it == peers_.end()) {
        if (peers_.size() >= MAX_PEERS) {
            // Forget the peer heard least recently.
            auto oldest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
                return a.second.heard < b.second.heard;
            });
            peers_.erase(oldest);
        }
        it = peers_.emplace(peer, PeerBuf{}).first;
    }
    PeerBuf& pb = it->second;
    pb.heard = now;
    if (!pb.in.empty() && now - pb.since > PARTIAL_TIMEOUT_MS) pb.in.clear();
    if (pb.in.empty()) pb.since = now;
    pb.in.insert(pb.in.end(), data.begin(), data.end());
    bool answered_query = false;  // one query per datagram is answered
    if (pb.in.size() > MAX_PEER_INPUT) pb.in.erase(pb.in.begin(), pb.in.end() - static_cast<long>(MAX_PEER_INPUT));

    for (;;) {
        const auto tag = std::search(pb.in.begin(), pb.in.end(), OVIS_TAGS.begin(), OVIS_TAGS.end());
        if (tag == pb.in.end()) {
            // Keep a tail that may be the start of the tags.
            if (pb.in.size() > 2) pb.in.erase(pb.in.begin(), pb.in.end() - 2);
            break;
        }
        pb.in.erase(pb.in.begin(), tag);
        if (pb.in.size() < OVIS_HEADER_LEN) break;
        const auto header = ovis_header_decode(ByteView(pb.in).first(OVIS_HEADER_LEN));
        if (!header) {
            pb.in.erase(pb.in.begin());
            continue;
        }
        const std::size_t total = OVIS_HEADER_LEN + header->length;
        if (pb.in.size() < total) break;
        const std::uint8_t code = header->code;
        const std::uint64_t mac = key(header->mac.data());
        const Bytes payload(pb.in.begin() + OVIS_HEADER_LEN, pb.in.begin() + static_cast<long>(total));
        pb.in.erase(pb.in.begin(), pb.in.begin() + static_cast<long>(total));
        pb.since = now;
        if (code == OVIS_CODE_QUERY) {
            ++queries_;
            if (answer_every_query_) {
                answer_all(result);
                continue;
            }
            if (answered_query || !query_allowed(pb, now)) continue;
            answered_query = true;
            for (const auto& dev : devices_) result.push_back({sim_report(*dev), 0});
            reports_ += static_cast<long>(devices_.size());
        } else if (code == OVIS_CODE_DATA) {
            const auto d = by_mac_.find(mac);
            if (d == by_mac_.end()) continue;  // another device's conversation
            auto outs = d->second->on_bytes(peer, payload);
            wrap(*d->second, outs);
            for (auto& o : outs) result.push_back(std::move(o));
        }
        // Reports and other codes come from other devices: not for us.
    }
    return result;
}

void SimOvisHub::answer_all(std::vector<SimOut>& out) {
    // Devices on one medium do not answer in a fixed order: each query
    // hears them in a new one (a Fisher-Yates shuffle on xorshift).
    std::vector<std::size_t> order(devices_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (std::size_t i = order.size(); i > 1; --i) {
        shuffle_state_ ^= shuffle_state_ << 13;
        shuffle_state_ ^= shuffle_state_ >> 7;
        shuffle_state_ ^= shuffle_state_ << 17;
        std::swap(order[i - 1], order[shuffle_state_ % i]);
    }
    for (const std::size_t i : order) out.push_back({sim_report(*devices_[i]), 0});
    reports_ += static_cast<long>(order.size());
}

std::vector<std::pair<std::string, SimOut>> SimOvisHub::tick(double now_ms) {
    std::vector<std::pair<std::string, SimOut>> result;
    for (const auto& dev : devices_) {
        for (auto& [peer, o] : dev->tick(now_ms)) {
            o.bytes = ovis_packet_make(OVIS_CODE_DATA, dev->config().mac, o.bytes);
            result.emplace_back(peer, std::move(o));
        }
    }
    return result;
}

}  // namespace qzbp::sim

namespace qzbp::sim {

void sim_hub_populate(SimOvisHub& hub, const SimConfig& base, int count) {
    if (count < 1 || count > 65536) throw ValueError("count must be 1 to 65536");
    std::uint64_t first = 0;
    for (const auto b : base.mac) first = (first << 8) | b;
    // The common root of the per-device trees passes the same checks as a
    // device's own root before anything is made below it.
    if (count > 1 && !base.root.empty()) SimSandbox check(base.root);
    for (int i = 0; i < count; ++i) {
        SimConfig cfg = base;
        const std::uint64_t m = (first + static_cast<std::uint64_t>(i)) & 0xFFFFFFFFFFFFULL;
        std::string hex;
        for (int k = 0; k < 6; ++k) {
            cfg.mac[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(m >> (8 * (5 - k)));
            static const char* digits = "0123456789abcdef";
            hex += digits[cfg.mac[static_cast<std::size_t>(k)] >> 4];
            hex += digits[cfg.mac[static_cast<std::size_t>(k)] & 15];
        }
        if (count > 1) {
            char idx[16];
            std::snprintf(idx, sizeof idx, "%04d", i);
            cfg.sn = (base.sn + idx).substr(0, 63);
            if (!base.root.empty()) cfg.root = base.root + "/" + hex;
        }
        hub.add(std::make_unique<SimDevice>(std::move(cfg)));
    }
}

}  // namespace qzbp::sim
