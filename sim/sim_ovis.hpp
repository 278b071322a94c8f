#pragma once
// The device side of Ovis for a set of simulated devices sharing one medium
// (a multicast group, a serial line): answers queries with one report per
// device (by default code 20: MAC, then the service information JSON and a
// zero byte; see ReportForm)
// and unwraps data packets addressed to a device's MAC into its protocol
// input, wrapping what it sends back in data packets from that MAC.
//
// Input is buffered per peer, so pieces of one packet may arrive in several
// reads; bytes that do not start a packet are skipped up to the next tags.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ovis/ovis_packet.hpp"
#include "sim_device.hpp"
#include "toolkit/bytes.hpp"

namespace qzbp::sim {

class SimOvisHub {
public:
    // A peer's queries answered per second; beyond them, and beyond the first
    // query of one datagram, queries are counted and ignored, so that a flood
    // cannot make every device answer each one.
    static constexpr int QUERIES_PER_PEER_PER_S = 4;

    SimOvisHub() = default;
    // Takes a device; its MAC must be unique in the hub (ValueError).
    SimDevice& add(std::unique_ptr<SimDevice> device);
    std::size_t size() const { return devices_.size(); }
    SimDevice& device(std::size_t i) { return *devices_.at(i); }

    // Bytes heard from `peer`; the Ovis packets to send back to it.
    std::vector<SimOut> on_bytes(const std::string& peer, ByteView data);
    // Periodic device work, already wrapped; (peer, output) pairs.
    std::vector<std::pair<std::string, SimOut>> tick(double now_ms);

    long queries() const { return queries_; }
    // Answer every query heard, each one by every device (in an order of
    // their own, as devices on one medium answer), as real devices do:
    // without the per-peer limit above.
    void set_answer_every_query(bool on) { answer_every_query_ = on; }
    // Reports sent so far.
    long reports() const { return reports_; }

private:
    static std::uint64_t key(const std::uint8_t* mac);
    void wrap(const SimDevice& dev, std::vector<SimOut>& outs);
    void answer_all(std::vector<SimOut>& out);

    std::vector<std::unique_ptr<SimDevice>> devices_;
    std::map<std::uint64_t, SimDevice*> by_mac_;
    struct PeerBuf {
        Bytes in;
        double since = 0;
        double heard = 0;
        double query_window = 0;  // start of the current one-second window
        int window_queries = 0;   // queries answered in it
    };
    bool query_allowed(PeerBuf& pb, double now);
    std::map<std::string, PeerBuf> peers_;
    long queries_ = 0;
    long reports_ = 0;
    bool answer_every_query_ = false;
    std::uint64_t shuffle_state_ = 0x9E3779B97F4A7C15ULL;
};

}  // namespace qzbp::sim

namespace qzbp::sim {

// The answer of `dev` to an Ovis query, in its configured report form.
Bytes sim_report(const SimDevice& dev);

// `count` devices from one template: consecutive MACs from the template's,
// serial numbers with a 4-digit index appended when count > 1, and for a
// file tree one sub-directory of the root per device (named by its MAC).
void sim_hub_populate(SimOvisHub& hub, const SimConfig& base, int count);

}  // namespace qzbp::sim
