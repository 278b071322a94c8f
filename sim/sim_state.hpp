#pragma once
// The state behind one simulated device, shared by its command families:
// what the device holds (State) and what it keeps per peer (Session).
// Private to the simulator's sources.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sim_device.hpp"
#include "sim_sandbox.hpp"
#include "toolkit/bytes.hpp"
#include "toolkit/time.hpp"

namespace qzbp::sim {

using json = nlohmann::ordered_json;

struct SimDevice::Session {
    std::string peer;
    Bytes in;
    double partial_since = 0;
    // The last request frame and the status payload of its answer, for
    // SimConfig::answer_retries_from_cache.
    Bytes last_request;
    std::optional<Bytes> last_answer;
    int fd = -1;
    bool fd_write = false;
    long file_size = 0;
    // A JSON text arriving in pieces.
    int json_cmd = -1;
    std::uint32_t json_total = 0;
    Bytes json_buf;
    // A segmented upload.
    int up_cmd = -1;
    std::uint32_t up_total = 0;
    std::uint32_t up_id = 0;
    Bytes up_data;
    // AnswerForms::upload_rewind_every: the end of the furthest segment
    // taken, the count of segments that went beyond it, and the offset of
    // the segment before the current one.
    std::uint32_t up_high = 0;
    long up_fresh = 0;
    std::uint32_t up_prev = 0;
    // Application log.
    std::uint32_t app_log_flags = 0;
    std::string app_log_filter;
    double next_app_log = 0;
    long app_log_count = 0;

    ~Session() {
        if (fd >= 0) ::close(fd);
    }
    void close_file() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        file_size = 0;
    }
};

struct SimDevice::State {
    json sysinfo, netconf, iotconf, debug, nodes, node_desc, repo, graphs;
    json graph_src, packages;  // flow-graph sources by name; downloaded packages (sim_flow_engine.hpp)
    std::string password, sn;
    std::string netif = "eth0;wlan0";
    Bytes appdata[2];
    Bytes test_data;
    std::map<std::string, Bytes, std::less<>> uploads;
    Bytes firmware;                                // the image installed by the last firmware upgrade
    std::list<std::unique_ptr<Session>> sessions;  // most recently heard first
    std::unique_ptr<SimSandbox> sandbox;
    // Servers before 1.1.0 hold frame mode and the login for the device, not
    // for one peer: a later client run (another source port) finds both.
    bool frame_mode = true;
    std::string login_peer;   // who holds the login (DEVICE_WIDE before 1.1.0); empty: nobody
    double login_expire = 0;  // 0: no expiry (servers before 1.1.0)
    double login_keep_ms = 0;
    std::int32_t call_start = 0, call_ms = 0;
    long restarts = 0;
    double boot_ms = time_now_ms();
    long rx_frames = 0, tx_frames = 0;
    std::string mac_hex;
};

// The login holder's key on servers before 1.1.0.
inline constexpr std::string_view DEVICE_WIDE = "*device*";

// Factory state of the configuration, node and graph tables.
void sim_reset_config(SimDevice::State& st, const SimConfig& cfg, ServerMode mode);

// "aa:bb:..." (or with another separator) for a MAC.
std::string sim_mac_text(const std::array<std::uint8_t, 6>& mac, std::string_view sep);

}  // namespace qzbp::sim
