#pragma once
// SimRequest: one request being answered by a simulated device. It holds the
// decoded frame (command, direction, sequence, payload), the device state and
// the requesting peer's session, and builds the answer and event frames that
// go back. The command families (sim_cmd_*.cpp) are functions of it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/code_tables.hpp"
#include "sim_state.hpp"
#include "toolkit/bytes.hpp"

namespace qzbp {
class RBuffer;
}

namespace qzbp::sim {

struct SimRequest {
    SimDevice& d;
    SimDevice::State& st;
    SimDevice::Session& s;
    std::vector<SimOut>& out;
    int id = 0;
    bool isset = false;
    std::uint8_t seq = 0;
    std::uint16_t flowid = 0xFFFF;
    ByteView payload;
    bool answered = false;

    const SimConfig& cfg() const { return d.cfg_; }
    ServerMode mode() const { return d.mode_; }
    bool old_server() const { return d.mode_ != ServerMode::Current; }
    static double now();

    // The answer frame: `status`, then `extra`. Applies the configured faults.
    void answer(std::int32_t status, ByteView extra = {});
    // The answer frame with status payload `pl` (the faults applied).
    void answer_payload(Bytes pl);
    void answer_json(const json& j);
    // An event frame with payload `pl`, leaving `delay` ms from now.
    void emit_event(int evt_id, ByteView pl, double delay);
    // An outcome event: `status`, then `extra`, after the event delay.
    void event(int evt_id, std::int32_t status, ByteView extra = {}, double extra_delay = 0);
    // A JSON text for the client: in the answer when it fits one piece and
    // `direct` allows it, else WAIT_ACK and pieces in events `evt_id`.
    void send_json(int evt_id, const std::string& text, bool direct);
    std::size_t piece_max() const;

    // A string argument that must be there; answers INVAL when it is not.
    std::optional<std::string> str_arg(RBuffer& r);
    // The payload as a string holding a JSON value (an object unless told
    // otherwise); answers INVAL when it is not.
    std::optional<json> json_arg(bool must_be_object = true);

    // The login key of this peer: itself, or the device before 1.1.0.
    std::string_view login_key() const;
    bool holds_login() const;
};

// Deepest nesting of arrays and objects a device takes (as the toolkit's
// JSON reader): values are copied and printed recursively.
inline constexpr std::size_t SIM_MAX_JSON_DEPTH = 512;

// Helpers shared by the command families.
// Absent for text that is not JSON or nests deeper than SIM_MAX_JSON_DEPTH.
std::optional<json> sim_parse_json(std::string_view text);
Bytes sim_str_z(std::string_view text);                              // text and a zero byte
std::string sim_cut_zero(ByteView b);                                // text up to the first zero byte
std::vector<std::string> sim_split_names(const std::string& names);  // "a;b;c"

}  // namespace qzbp::sim
