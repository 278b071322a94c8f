#pragma once
// SimDevice: one simulated device server. It takes the bytes a client sent
// (already unwrapped from the Ovis tunnel) and gives back the bytes it sends:
// answers, events and the plain-mode handshake reply, each with the delay
// after which it leaves the device.
//
// A device keeps one session per peer (a client address, the serial line):
// its input buffer, open file and half-received JSON. One peer holds the
// login at a time; servers before 1.1.0 hold the login and frame mode for
// the device itself, so that every later peer finds them.
//
// Not thread-safe: one thread drives a device (the transport loop or a test).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/shared_constants.hpp"
#include "toolkit/bytes.hpp"

namespace qzbp::sim {

class FrameLog;

// What a device answers an Ovis query with.
enum class ReportForm {
    Service,  // code 20: MAC, then the system information JSON
    Empty,    // code 20: MAC and no information (the client asks SYSINFO)
    MacOnly,  // code 1: the 72-byte record (protocol, MAC, name)
    // faults: a malformed report, which a client must drop without losing the others
    BadJson,   // code 20: MAC, then text that is not JSON
    ShortMac,  // code 1: a record of 40 bytes instead of 72
};

// What a JSON answer carries instead of the device's JSON.
enum class JsonAnswerFault { None, Garbage, Empty };

// Faults injected into the answers (command frames) a device sends.
struct FaultConfig {
    long drop_first = 0;                                  // the first N answers are never sent
    long drop_every = 0;                                  // every k-th answer is never sent (0: off)
    double delay_ms = 0;                                  // every answer leaves this much later
    long corrupt_every = 0;                               // every k-th answer has a broken trailer
    long stale_every = 0;                                 // every k-th answer carries the request's own sequence
    bool interleave_events = false;                       // an unrelated event goes out before every answer
    JsonAnswerFault json_answer = JsonAnswerFault::None;  // JSON answers broken or empty
};

// Answer forms a client must take that the device does not use unless asked:
// each is a choice the protocol leaves to the device.
struct AnswerForms {
    long write_take = 0;           // a FILEOPS write keeps at most this many bytes of its segment (0: all)
    long upload_rewind_every = 0;  // every k-th new upload segment is taken back (0: off), see sim_cmd_uploads.cpp
    bool upload_resume = false;    // an upload restarted with the same image goes on where the device stopped
    bool direct_diag = false;      // TEST and CPULOAD answer at once with their data instead of WAIT_ACK and an event
    std::string save_uploads;      // a completed upload is also written to <dir>/<mac>_<COMMAND>.bin (empty: off)
};

// Faults in the event pieces of a flow-graph JSON answer.
enum class JsonPieceFault {
    None,
    Reorder,    // the second piece goes out before the first
    Gap,        // the second piece is never sent
    Stall,      // the last piece is never sent
    HugeTotal,  // every piece announces a total of nearly 4 GiB
};

// The flow-graph engine's answers.
struct FlowConfig {
    std::size_t piece_max = 0;  // JSON bytes per event piece (0 or above mfu - 40: mfu - 40)
    std::size_t info_pad = 0;   // system and run information padded to at least this many bytes
    JsonPieceFault piece_fault = JsonPieceFault::None;
};

struct SimConfig {
    std::array<std::uint8_t, 6> mac{0x02, 0x51, 0x5A, 0x00, 0x00, 0x01};
    std::string sn = "QZSIM0000001";
    std::string netif = "eth0;wlan0";  // the NETIF_NAME answer: interface names joined by ";"
    std::string password{QZBP_DEFAULT_PASSWORD};
    std::string server_version = "1.1.0";  // "qzbps_server" version: picks the protocol mode
    int mfu = 1024;                        // largest frame the device takes and sends
    int mtu = 1024;                        // largest piece it writes to the medium
    std::string root;                      // sandbox directory of the file tree (empty: no files)
    bool open_access = false;              // no command needs a login
    long max_file_size = 16L << 20;        // largest file a write may grow
    long max_upload = 64L << 20;           // largest firmware, package or key upload
    long max_json = 1L << 20;              // largest JSON text sent in pieces
    double event_delay_ms = 20;            // time from WAIT_ACK to the outcome event
    double app_log_period_ms = 1000;       // application-log event cadence while enabled
    // Diagnostics: the CSV texts of the STACK, HEAP and CPULOAD answers as
    // given (absent: built-in tables), and the application-log collector's
    // tag flags of every new peer (0: off until APP_LOG_COLLECTOR switches it on).
    std::optional<std::string> stack_csv, heap_csv, cpuload_csv;
    std::uint32_t app_log_flags = 0;
    // Lines added to every directory listing (a hostile device's names).
    std::string listing_extra;
    // A request frame identical to the peer's previous one (the client's
    // retry after a lost answer) gets that answer again, without running the
    // command a second time. Off: every frame runs its command.
    bool answer_retries_from_cache = false;
    ReportForm report_form = ReportForm::Service;
    // "qzbps_server" in the system information as the version text alone
    // instead of the record of version, mfu and mtu (servers from 0.1.5 on).
    bool server_info_text = false;
    // Every finished upload is written to files here (empty: kept in memory only).
    std::string upload_dir;
    // Firmware images carry an inner AES layer under the serial-number key
    // (encrypt_aes --twice_aes), removed after the firmware key's layer.
    bool twice_aes = false;
    FaultConfig faults;
    AnswerForms forms;
    FlowConfig flow;
    FrameLog* log = nullptr;  // JSON-lines frame log (not owned)
};

// One piece of output: bytes the device sends `delay_ms` after the input that
// caused it.
struct SimOut {
    Bytes bytes;
    double delay_ms = 0;
};

// Protocol mode by server version.
enum class ServerMode { Current, V1_0_x, V0_1_4 };
ServerMode server_mode_of(std::string_view version);

class SimDevice {
public:
    explicit SimDevice(SimConfig cfg);
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    // Bytes that `peer` sent; what the device sends back to that peer.
    std::vector<SimOut> on_bytes(std::string_view peer, ByteView data);
    // Periodic work (application-log events); called by the transport loop
    // every few milliseconds. Gives (peer, output) pairs.
    std::vector<std::pair<std::string, SimOut>> tick(double now_ms);

    const SimConfig& config() const { return cfg_; }
    ServerMode mode() const { return mode_; }
    // The service information of Ovis reports: the system information JSON.
    std::string service_info() const;

    // Test hooks: read-only views of the state.
    std::string password() const;
    std::string sn() const;
    Bytes last_upload(std::string_view cmd) const;  // FIRMWARE, FIRMWARE_KEY, CHIP_KEY, DOWNLOAD_ORV_FLOW_GRAPH
    std::string json_state(std::string_view what)
        const;  // "sysinfo", "netconf", "iotconf", "debug", "nodes", "repo", "graphs", "packages"
    long answers_sent() const { return answers_; }

    struct State;
    struct Session;

private:
    Session& session(std::string_view peer);
    // Finds the sync bytes in the first `limit` input bytes of servers
    // before 1.1.0: frame mode on, the reply queued.
    bool handshake(Session& s, std::size_t limit, std::vector<SimOut>& out);
    void request(Session& s, ByteView frame, std::vector<SimOut>& out);

    SimConfig cfg_;
    ServerMode mode_;
    std::unique_ptr<State> st_;
    long answers_ = 0;
    long events_ = 0;
    std::uint8_t event_seq_ = 0;

    friend struct SimRequest;
};

}  // namespace qzbp::sim
