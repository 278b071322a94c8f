#include "sim_device.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "frame_log.hpp"
#include "protocol/code_tables.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/payloads.hpp"
#include "sim_sandbox.hpp"
#include "sim_status.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/rbuffer.hpp"
#include "toolkit/time.hpp"
#include "toolkit/version.hpp"
#include "toolkit/wbuffer.hpp"

namespace qzbp::sim {

using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view HANDSHAKE_SYNC = "+++AT";
constexpr std::string_view HANDSHAKE_REPLY = "AT+OK\r\n";
// A frame that has not completed within this time is given up, so that a
// lying length cannot hold the input back for ever.
constexpr double PARTIAL_TIMEOUT_MS = 2000;
// Sessions kept per device; the least recently heard peer is forgotten first.
constexpr std::size_t MAX_SESSIONS = 64;
constexpr std::size_t SESSION_INPUT_MAX = 2 * 65540;
constexpr std::size_t MAX_APPDATA = 4096;
constexpr std::uint32_t MAX_CPULOAD_MS = 60000;
constexpr int APP_LOG_BURST = 1;

// Command ids used below.
enum Cmd : int {
    EXIT = 1, RESTART = 2, TEST = 3, FIRMWARE = 4, RECOVER = 5, FIRMWARE_KEY = 6, CHIP_KEY = 7, SN = 8,
    MACADDR = 9, AUTH = 10, LIST_CMD = 11, CALL = 13, FILEOPS = 20, NETIF_NAME = 30, NETCONF = 31,
    IOTCONF = 32, FIRMWARE_CLEAR = 70, DEBUG = 80, APPDATA = 90, APPDATAS = 91, SYSINFO = 92, STACK = 93,
    HEAP = 94, CPULOAD = 95, SYSSTAT = 96, ORV_FLOW_NODE = 2048, ORV_FLOW_NODE_DESC = 2049,
    CLEAR_ORV_FLOW_NODE_REPO = 2050, ORV_FLOW_NODE_REPO = 2051, ORV_FLOW_NODE_EX = 2055,
    ORV_FLOW_GRAPH_INFO = 2060, LOAD_ORV_FLOW_GRAPH = 2061, RELOAD_ORV_FLOW_GRAPH = 2062,
    DOWNLOAD_ORV_FLOW_GRAPH = 2063, DELETE_ORV_FLOW_GRAPH = 2064, ORV_FLOW_SYS_INFO = 2071,
    ORV_FLOW_RUN_INFO = 2072, APP_LOG_COLLECTOR = 15000,
};

enum Allow { GET_ONLY = 1, SET_ONLY = 2, BOTH = 3 };

struct CmdRule {
    int id;
    Allow allow;
    bool login_set;  // a SET needs a login
    bool login_get;  // a GET needs a login
};

// Which commands the device serves, in which direction, and which need a
// login. Reading identity, state and diagnostics is free (discovery and
// production lines read them before any login); every change needs a login,
// except the locate call and the interface-name query (a SET only by its
// wire form). The IoT configuration holds platform credentials, so even
// reading it needs a login; so does every file operation.
constexpr CmdRule CMD_RULES[] = {
    {EXIT, SET_ONLY, false, false},
    {RESTART, SET_ONLY, true, true},
    {TEST, BOTH, true, false},
    {FIRMWARE, SET_ONLY, true, true},
    {RECOVER, SET_ONLY, true, true},
    {FIRMWARE_KEY, SET_ONLY, true, true},
    {CHIP_KEY, SET_ONLY, true, true},
    {SN, BOTH, true, false},
    {MACADDR, GET_ONLY, true, false},
    {AUTH, SET_ONLY, false, false},
    {LIST_CMD, GET_ONLY, false, false},
    {CALL, SET_ONLY, false, false},
    {FILEOPS, SET_ONLY, true, true},
    {NETIF_NAME, SET_ONLY, false, false},
    {NETCONF, BOTH, true, false},
    {IOTCONF, BOTH, true, true},
    {FIRMWARE_CLEAR, SET_ONLY, true, true},
    {DEBUG, BOTH, true, false},
    {APPDATA, BOTH, true, false},
    {APPDATAS, BOTH, true, false},
    {SYSINFO, BOTH, true, false},
    {STACK, GET_ONLY, false, false},
    {HEAP, GET_ONLY, false, false},
    {CPULOAD, GET_ONLY, false, false},
    {SYSSTAT, GET_ONLY, false, false},
    {ORV_FLOW_NODE, BOTH, true, false},
    {ORV_FLOW_NODE_DESC, GET_ONLY, false, false},
    {CLEAR_ORV_FLOW_NODE_REPO, SET_ONLY, true, true},
    {ORV_FLOW_NODE_REPO, BOTH, true, false},
    {ORV_FLOW_NODE_EX, BOTH, true, false},
    {ORV_FLOW_GRAPH_INFO, GET_ONLY, false, false},
    {LOAD_ORV_FLOW_GRAPH, SET_ONLY, true, true},
    {RELOAD_ORV_FLOW_GRAPH, SET_ONLY, true, true},
    {DOWNLOAD_ORV_FLOW_GRAPH, SET_ONLY, true, true},
    {DELETE_ORV_FLOW_GRAPH, SET_ONLY, true, true},
    {ORV_FLOW_SYS_INFO, GET_ONLY, false, false},
    {ORV_FLOW_RUN_INFO, GET_ONLY, false, false},
    {APP_LOG_COLLECTOR, SET_ONLY, true, true},
};

const CmdRule* rule_of(int id) {
    for (const auto& r : CMD_RULES)
        if (r.id == id) return &r;
    return nullptr;
}

std::string mac_text(const std::array<std::uint8_t, 6>& mac, std::string_view sep) {
    std::string s;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i) s += sep;
        s += fmt::format("{:02x}", mac[i]);
    }
    return s;
}

std::optional<json> parse_json(std::string_view text) {
    json j = json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// Text up to the first zero byte.
std::string cut_zero(ByteView b) {
    const auto end = std::find(b.begin(), b.end(), 0);
    return std::string(b.begin(), end);
}

Bytes str_z(std::string_view text) {
    Bytes b(text.begin(), text.end());
    b.push_back(0);
    return b;
}

std::vector<std::string> split_names(const std::string& names) {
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

Bytes pack_event(int id, ByteView payload, std::uint8_t seq) {
    Bytes f(QZ_DATA_PKT_HEADER_LEN);
    struct_trans_header::pack_into(f.data(), 0, QZ_TRANS_TYPE_EVENT, static_cast<long>(payload.size() + 10), seq, 0);
    const Bytes eh = struct_event_header::pack(id, static_cast<long>(payload.size()));
    std::copy(eh.begin(), eh.end(), f.begin() + QZ_TRANS_HEADER_LEN);
    f.insert(f.end(), payload.begin(), payload.end());
    const auto c = qz_calc_chk_sum(f);
    f.push_back(c);
    f.push_back(static_cast<std::uint8_t>(255 - c));
    return f;
}

// Application-log tags: time stamp (uint32 ms), level (uint8), message (text).
Bytes app_log_tags(double uptime_ms, const std::string& msg) {
    WBuffer w;
    w.write_uint16((2 << 12) | 1);
    w.write_uint16(4);
    w.write_uint32(static_cast<std::int64_t>(static_cast<std::uint32_t>(uptime_ms)));
    w.write_uint16((0 << 12) | 2);
    w.write_uint16(1);
    w.write_uint8(2);
    w.write_uint16((5 << 12) | 3);
    w.write_uint16(static_cast<std::int64_t>(msg.size()));
    w.write_binary(to_bytes(msg));
    return std::move(w.data);
}

json default_nodes() {
    return json{{"inject1", {{"id", "n1"}, {"name", "inject1"}, {"type", "inject"}, {"graph", "main"}, {"interval", 1000}}},
                {"debug1", {{"id", "n2"}, {"name", "debug1"}, {"type", "debug"}, {"graph", "main"}, {"level", "info"}}}};
}

json default_node_desc() {
    return json{{"inject", {{"type", "inject"}, {"inputs", 0}, {"outputs", 1}, {"props", {{"interval", "int"}}}}},
                {"debug", {{"type", "debug"}, {"inputs", 1}, {"outputs", 0}, {"props", {{"level", "string"}}}}},
                {"function", {{"type", "function"}, {"inputs", 1}, {"outputs", 1}, {"props", {{"code", "string"}}}}}};
}

}  // namespace

ServerMode server_mode_of(std::string_view version) {
    if (version_compare(version, "0.1.4") != 1) return ServerMode::V0_1_4;
    if (version_compare(version, "1.1.0") == 2) return ServerMode::V1_0_x;
    return ServerMode::Current;
}

struct SimDevice::Session {
    std::string peer;
    Bytes in;
    double partial_since = 0;
    bool frame_mode = true;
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
    std::string password, sn;
    std::string netif = "eth0;wlan0";
    Bytes appdata[2];
    Bytes test_data;
    std::map<std::string, Bytes, std::less<>> uploads;
    std::list<std::unique_ptr<Session>> sessions;  // most recently heard first
    std::unique_ptr<SimSandbox> sandbox;
    std::string login_peer;
    double login_expire = 0;  // 0: no expiry (servers before 1.1.0)
    double login_keep_ms = 0;
    std::int32_t call_start = 0, call_ms = 0;
    long restarts = 0;
    double boot_ms = time_now_ms();
    long rx_frames = 0, tx_frames = 0;
    std::string mac_hex;
};

namespace {

void reset_config(SimDevice::State& st, const SimConfig& cfg, ServerMode mode) {
    st.password = cfg.password;
    json server;
    if (mode == ServerMode::V0_1_4) server = nullptr;
    else server = json{{"ver", cfg.server_version}, {"mfu", cfg.mfu}, {"mtu", cfg.mtu}};
    st.sysinfo = json{{"name", "qzbps-sim"},
                      {"model", "QZ-SIM"},
                      {"hw_ver", "1.0"},
                      {"fw_ver", "1.0.0"},
                      {"sn", st.sn},
                      {"mac", mac_text(cfg.mac, ":")}};
    if (mode == ServerMode::V0_1_4) st.sysinfo["qzbp_max_packet"] = cfg.mfu;
    else st.sysinfo["qzbps_server"] = server;
    st.netconf = json{{"eth0", {{"name", "eth0"}, {"dhcp", 1}, {"ip", "192.168.1.100"}, {"mask", "255.255.255.0"},
                                {"gw", "192.168.1.1"}, {"dns", "192.168.1.1"}}},
                      {"wlan0", {{"name", "wlan0"}, {"dhcp", 1}, {"ssid", ""}, {"ip", ""}}}};
    st.iotconf = json{{"platform", "tesk"}, {"enable", 0}, {"url", ""}, {"devid", ""}};
    st.debug = json{{"log_level", 2}, {"trace", 0}};
    st.appdata[0].clear();
    st.appdata[1].clear();
    st.nodes = default_nodes();
    st.node_desc = default_node_desc();
    st.repo = json::object();
    st.graphs = json{{"main", {{"name", "main"}, {"nodes", {"inject1", "debug1"}}, {"state", "running"}}}};
}

}  // namespace

// One request being answered: the frame's fields and the output it adds to.
struct Handler {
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
    double now() const { return time_now_ms(); }

    void answer(std::int32_t status, ByteView extra = {}) {
        answered = true;
        Bytes pl(4);
        std::memcpy(pl.data(), &status, 4);  // little-endian host
        pl.insert(pl.end(), extra.begin(), extra.end());
        if (pl.size() > QZ_MAX_PAYLOAD_LEN) {
            status = ST_LONG;
            pl.resize(4);
            std::memcpy(pl.data(), &status, 4);
        }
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
            const Bytes ev{0x01, 0x00, 0x00};
            emit_event(3073, ev, f.delay_ms);
        }
        if (cfg().log) cfg().log->frame(st.mac_hex, "tx", frame, fault);
        if (fault == "drop") return;
        ++st.tx_frames;
        out.push_back({std::move(frame), f.delay_ms});
    }

    void emit_event(int evt_id, ByteView pl, double delay) {
        Bytes frame = pack_event(evt_id, pl, d.event_seq_++);
        ++d.events_;
        ++st.tx_frames;
        if (cfg().log) cfg().log->frame(st.mac_hex, "tx", frame);
        out.push_back({std::move(frame), delay});
    }

    void event(std::string_view name, std::int32_t status, ByteView extra = {}, double extra_delay = 0) {
        Bytes pl(4);
        std::memcpy(pl.data(), &status, 4);
        pl.insert(pl.end(), extra.begin(), extra.end());
        emit_event(qz_event_find_by_name(name)->id, pl, cfg().event_delay_ms + cfg().faults.delay_ms + extra_delay);
    }

    std::size_t piece_max() const { return static_cast<std::size_t>(std::max(16, cfg().mfu - 40)); }

    // A JSON text for the client: in the answer when it fits one piece and
    // `direct` allows it, else WAIT_ACK and pieces in events named `evt`.
    void send_json(std::string_view evt, const std::string& text, bool direct) {
        const Bytes t = str_z(text);
        const auto total = static_cast<std::uint32_t>(t.size());
        auto piece = [&](std::size_t off, std::size_t len) {
            WBuffer w;
            w.write_uint32(total);
            w.write_uint32(static_cast<std::int64_t>(off));
            w.write_uint32(static_cast<std::int64_t>(len));
            w.write_binary(ByteView(t).subspan(off, len));
            return std::move(w.data);
        };
        if (direct && t.size() <= piece_max()) {
            answer(ST_OK, piece(0, t.size()));
            return;
        }
        answer(ST_WAIT_ACK);
        int i = 0;
        for (std::size_t off = 0; off < t.size(); off += piece_max(), ++i) {
            const std::size_t len = std::min(piece_max(), t.size() - off);
            event(evt, ST_OK, piece(off, len), i * 0.01);
        }
    }

    void answer_json(const json& j) { answer(ST_OK, str_z(j.dump())); }

    // --- login ------------------------------------------------------------

    bool holds_login() const {
        return st.login_peer == s.peer && (st.login_expire == 0 || now() <= st.login_expire);
    }

    void handle_auth() {
        RBuffer r(payload);
        const auto code = r.read_uint32();
        if (!code) return answer(ST_INVAL);
        const bool old = d.mode_ != ServerMode::Current;
        const bool mine = st.login_peer == s.peer;
        const bool expired = !st.login_peer.empty() && st.login_expire != 0 && now() > st.login_expire;
        if (expired && !mine) st.login_peer.clear();
        switch (*code) {
        case AUTH_LOGIN: {
            std::uint32_t keep = 0;
            if (!old) {
                const auto k = r.read_uint32();
                if (!k) return answer(ST_INVAL);
                keep = *k;
            }
            const auto pw = r.read_str();
            if (!pw) return answer(ST_INVAL);
            if (*pw != st.password) return answer(ST_PSW);
            if (!st.login_peer.empty() && !mine) return answer(ST_AUTH_EXISTS);
            st.login_peer = s.peer;
            set_expiry(keep == 0 ? QZBP_DEFAULT_KEEP_ALIVE_S : keep, old);
            return answer(ST_OK);
        }
        case AUTH_LOGOUT:
            if (!mine) return answer(ST_NO_AUTH);
            st.login_peer.clear();
            return answer(expired ? ST_AUTH_EXPIRED : ST_OK);
        case AUTH_CHANGE_PASSWORD: {
            if (!holds_login()) return answer(mine ? ST_AUTH_EXPIRED : ST_NO_AUTH);
            if (!old) {
                const auto zero = r.read_uint32();
                if (!zero) return answer(ST_INVAL);
            }
            const auto pw = r.read_str();
            if (!pw || pw->size() > 63) return answer(ST_INVAL);
            st.password = *pw;
            return answer(ST_OK);
        }
        case AUTH_QUERY:
            if (holds_login()) return answer(ST_OK);
            return answer(mine ? ST_AUTH_EXPIRED : ST_NO_AUTH);
        case AUTH_KEEPALIVE: {
            if (old) return answer(ST_NOTSUP);
            const auto k = r.read_uint32();
            if (!k) return answer(ST_INVAL);
            if (!holds_login()) return answer(mine ? ST_AUTH_EXPIRED : ST_NO_AUTH);
            set_expiry(*k == 0 ? QZBP_DEFAULT_KEEP_ALIVE_S : *k, false);
            return answer(ST_OK);
        }
        default:
            return answer(ST_INVAL);
        }
    }

    void set_expiry(std::uint32_t keep_s, bool old) {
        st.login_keep_ms = keep_s * 1000.0;
        st.login_expire = old ? 0 : now() + st.login_keep_ms;
    }

    // --- identity, configuration, diagnostics -----------------------------

    void handle_sn() {
        if (!isset) {
            Bytes f(SN_TEXT_LEN, 0);
            std::copy_n(st.sn.begin(), std::min(st.sn.size(), SN_TEXT_LEN - 1), f.begin());
            return answer(ST_OK, f);
        }
        if (payload.empty() || payload.size() > SN_TEXT_LEN + 1) return answer(ST_INVAL);
        RBuffer r(payload);
        const auto text = r.read_str(static_cast<long long>(payload.size()));
        if (!text || text->empty() || text->size() > SN_TEXT_LEN - 1) return answer(ST_INVAL);
        st.sn = *text;
        st.sysinfo["sn"] = st.sn;
        answer(ST_OK);
    }

    void handle_list_cmd() {
        WBuffer w;
        w.write_uint32(static_cast<std::int64_t>(std::size(CMD_RULES)));
        for (const auto& r : CMD_RULES) w.write_uint16(r.id);
        answer(ST_OK, w.data);
    }

    // A string argument that must be there; answers INVAL when it is not.
    std::optional<std::string> str_arg(RBuffer& r) {
        auto v = r.read_str();
        if (!v) answer(ST_INVAL);
        return v;
    }

    std::optional<json> json_arg(bool must_be_object = true) {
        RBuffer r(payload);
        const auto text = r.read_str();
        if (!text) {
            answer(ST_INVAL);
            return std::nullopt;
        }
        auto j = parse_json(*text);
        if (!j || (must_be_object && !j->is_object())) {
            answer(ST_INVAL);
            return std::nullopt;
        }
        return j;
    }

    void handle_netconf() {
        if (!isset) {
            RBuffer r(payload);
            const auto name = str_arg(r);
            if (!name) return;
            if (!st.netconf.contains(*name)) return answer(ST_NOT_FOUND);
            return answer_json(st.netconf[*name]);
        }
        const auto j = json_arg();
        if (!j) return;
        if (!j->contains("name") || !(*j)["name"].is_string()) return answer(ST_INVAL);
        const std::string name = (*j)["name"];
        if (!st.netconf.contains(name)) return answer(ST_NOT_FOUND);
        st.netconf[name].update(*j);
        answer(ST_OK);
    }

    void handle_conf(json& target, bool echo) {
        if (!isset) return answer_json(target);
        const auto j = json_arg();
        if (!j) return;
        json merged = target;
        merged.update(*j);
        if (merged.dump().size() + 32 > static_cast<std::size_t>(cfg().mfu)) return answer(ST_LONG);
        target = std::move(merged);
        if (echo) return answer_json(target);
        answer(ST_OK);
    }

    void handle_sysinfo() {
        if (!isset) return answer_json(st.sysinfo);
        const auto j = json_arg();
        if (!j) return;
        json merged = st.sysinfo;
        for (const auto& [k, v] : j->items())
            if (k != "qzbps_server" && k != "qzbp_max_packet" && k != "mac" && k != "sn") merged[k] = v;
        if (merged.dump().size() + 32 > static_cast<std::size_t>(cfg().mfu)) return answer(ST_LONG);
        st.sysinfo = std::move(merged);
        answer(ST_OK);
    }

    void handle_appdata(int channel) {
        RBuffer r(payload);
        const auto n = r.read_uint16();
        if (!n || r.size() != *n) return answer(ST_INVAL);
        if (isset) {
            if (*n > MAX_APPDATA) return answer(ST_LONG);
            st.appdata[channel] = r.read_all().value_or(Bytes{});
        }
        WBuffer w;
        w.write_uint16(static_cast<std::int64_t>(st.appdata[channel].size()));
        w.write_binary(st.appdata[channel]);
        answer(ST_OK, w.data);
    }

    void handle_test() {
        if (isset) {
            if (payload.size() > MAX_APPDATA) return answer(ST_LONG);
            st.test_data.assign(payload.begin(), payload.end());
            answer(ST_WAIT_ACK);
            return event("TEST", ST_OK);
        }
        answer(ST_WAIT_ACK);
        Bytes data = st.test_data;
        data.push_back(0);
        event("TEST", ST_OK, data);
    }

    void handle_restart() {
        if (!(payload.size() == 1 && payload[0] == 0)) {
            const auto j = json_arg();
            if (!j) return;
        }
        answer(ST_OK);
        ++st.restarts;
        // A restart ends every login and open file.
        st.login_peer.clear();
        for (auto& sess : st.sessions) {
            sess->close_file();
            sess->app_log_flags = 0;
        }
    }

    void handle_recover() {
        RBuffer r(payload);
        const auto arg = r.read_int32();
        if (!arg || !r.empty() || *arg != RECOVER_ARG) return answer(ST_INVAL);
        answer(ST_OK);
        reset_config(st, cfg(), d.mode_);
        st.login_peer.clear();
        st.uploads.clear();
    }

    void handle_call() {
        RBuffer r(payload);
        const auto start = r.read_int32();
        const auto ms = r.read_int32();
        if (!start || !ms || !r.empty() || (*start != 0 && *start != 1)) return answer(ST_INVAL);
        st.call_start = *start;
        st.call_ms = *ms;
        answer(ST_OK);
    }

    void handle_netif() {
        if (!payload.empty()) return answer(ST_INVAL);
        answer(ST_OK, str_z(st.netif));
    }

    void handle_table(int which) {
        std::string csv;
        if (which == STACK) {
            csv = "task,stack_size,stack_used,stack_free\nmain,8192,3120,5072\nnet,4096,2210,1886\nqzbps,6144,2980,3164\norvflow,8192,4410,3782\n";
        } else if (which == HEAP) {
            csv = "heap,total,used,free,min_free\nsram,262144,118304,143840,120112\npsram,4194304,1048576,3145728,3012000\n";
        }
        answer(ST_OK, str_z(csv));
    }

    void handle_cpuload() {
        RBuffer r(payload);
        const auto ms = r.read_uint32();
        if (!ms || !r.empty() || *ms > MAX_CPULOAD_MS) return answer(ST_INVAL);
        answer(ST_WAIT_ACK);
        const std::string csv = fmt::format("task,run_time_ms,load_percent\nmain,{},12.5\nnet,{},4.0\nqzbps,{},1.5\nidle,{},82.0\n",
                                            *ms / 8, *ms / 25, *ms * 3 / 200, *ms * 41 / 50);
        event("CPULOAD", ST_OK, str_z(csv), *ms);
    }

    void handle_sysstat() {
        json j{{"uptime_s", static_cast<long>((now() - st.boot_ms) / 1000)},
               {"restarts", st.restarts},
               {"rx_frames", st.rx_frames},
               {"tx_frames", st.tx_frames},
               {"heap_free", 143840},
               {"cpu_load", 18.0},
               {"sessions", st.sessions.size()}};
        answer_json(j);
    }

    void handle_firmware_clear() {
        const auto j = json_arg(false);
        if (!j) return;
        json cleared = json::array();
        for (const auto& [k, v] : st.uploads) cleared.push_back(k);
        st.uploads.clear();
        answer_json(json{{"cleared", cleared}});
    }

    void handle_app_log() {
        RBuffer r(payload);
        const auto flags = r.read_uint32();
        if (!flags || r.size() > 4 * 513) return answer(ST_INVAL);
        std::string filter;
        if (!r.empty()) {
            const auto f = r.read_str(static_cast<long long>(r.size()));
            filter = f.value_or("");
        }
        s.app_log_flags = *flags;
        s.app_log_filter = filter;
        s.next_app_log = now() + cfg().app_log_period_ms;
        answer(ST_OK);
        // The first record follows at once, so that a client sees the
        // collector work without waiting for the transport's next tick.
        if (*flags != 0) {
            const std::string msg = "qzbps-sim log collector on";
            if (filter.empty() || msg.find(filter) != std::string::npos)
                emit_event(APP_LOG_COLLECTOR, app_log_tags(now() - st.boot_ms, msg), cfg().event_delay_ms);
        }
    }

    // --- segmented uploads ------------------------------------------------

    void handle_segment(bool firmware_layout) {
        RBuffer r(payload);
        const auto total = r.read_uint32();
        const auto offset = r.read_uint32();
        std::optional<std::uint32_t> fw_id, dlen;
        if (firmware_layout) {
            fw_id = r.read_uint16();
            const auto l = r.read_uint16();
            if (l) dlen = *l;
        } else {
            dlen = r.read_uint32();
        }
        auto reply = [&](std::int32_t status, std::uint32_t next) {
            WBuffer w;
            w.write_uint32(next);
            answer(status, w.data);
        };
        if (!total || !offset || !dlen || (firmware_layout && !fw_id) || r.size() != *dlen || *dlen == 0)
            return reply(ST_INVAL, static_cast<std::uint32_t>(s.up_cmd == id ? s.up_data.size() : 0));
        if (*total == 0 || *total > static_cast<std::uint64_t>(cfg().max_upload)) return reply(ST_LONG, 0);
        if (*offset == 0) {
            // One upload at a time per device (one flash area): a new one
            // ends any other client's, which also bounds the memory held.
            for (auto& other : st.sessions) {
                other->up_cmd = -1;
                other->up_data.clear();
                other->up_data.shrink_to_fit();
            }
            s.up_cmd = id;
            s.up_total = *total;
            s.up_id = fw_id.value_or(0);
            s.up_data.clear();
        } else if (s.up_cmd != id || *total != s.up_total || *offset != s.up_data.size() ||
                   (firmware_layout && *fw_id != s.up_id)) {
            return reply(ST_OFFSET, static_cast<std::uint32_t>(s.up_cmd == id ? s.up_data.size() : 0));
        }
        if (static_cast<std::uint64_t>(*offset) + *dlen > *total) return reply(ST_INVAL, *offset);
        const auto data = r.read_all().value_or(Bytes{});
        s.up_data.insert(s.up_data.end(), data.begin(), data.end());
        const auto next = static_cast<std::uint32_t>(s.up_data.size());
        reply(ST_OK, next);
        if (next == s.up_total) {
            const auto name = qz_cmd_find_by_val(id)->name;
            st.uploads[std::string(name)] = std::move(s.up_data);
            s.up_data.clear();
            s.up_cmd = -1;
            if (id == FIRMWARE) event("FIRMWARE_UPGRADE", ST_OK);
            if (id == DOWNLOAD_ORV_FLOW_GRAPH) event("UPGRADE_ORV_FLOW_GRAPH", ST_OK);
        }
    }

    // --- file operations --------------------------------------------------

    void handle_fileops() {
        if (!st.sandbox) return answer(ST_NOTSUP);
        RBuffer r(payload);
        const auto op = r.read_int32();
        if (!op) return answer(ST_INVAL);
        switch (*op) {
        case FOPS_OPEN: {
            const auto mode = r.read_int32();
            if (!mode || (*mode != FMOD_READ && *mode != FMOD_WRITE)) return answer(ST_INVAL);
            const auto path = r.read_str();
            if (!path) return answer(ST_PATH_INVAL);
            if (s.fd >= 0) return answer(ST_FILE_REOPEN);
            const auto o = st.sandbox->open_file(*path, *mode == FMOD_WRITE);
            if (o.status != ST_OK) return answer(o.status);
            s.fd = o.fd;
            s.fd_write = *mode == FMOD_WRITE;
            s.file_size = 0;
            return answer(ST_OK);
        }
        case FOPS_CLOSE:
            if (s.fd < 0) return answer(ST_FILE_NOT_OPEN);
            s.close_file();
            return answer(ST_OK);
        case FOPS_WRITE: {
            const auto n = r.read_int32();
            if (!n || *n < 0 || r.size() != static_cast<std::size_t>(*n)) return answer(ST_INVAL);
            if (s.fd < 0 || !s.fd_write) return answer(ST_FILE_NOT_OPEN);
            if (s.file_size + *n > cfg().max_file_size) return answer(ST_NOMEM);
            const ByteView data = r.peek();
            std::size_t done = 0;
            while (done < data.size()) {
                const ssize_t w = ::write(s.fd, data.data() + done, data.size() - done);
                if (w <= 0) return answer(ST_FAILED);
                done += static_cast<std::size_t>(w);
            }
            s.file_size += *n;
            WBuffer w;
            w.write_int32(*n);
            return answer(ST_OK, w.data);
        }
        case FOPS_READ: {
            const auto len = r.read_int32();
            if (!len || *len < 0 || !r.empty()) return answer(ST_INVAL);
            if (s.fd < 0 || s.fd_write) return answer(ST_FILE_NOT_OPEN);
            // What does not fit one frame of this device is refused, never
            // cut: a short segment would end the client's read early.
            if (*len > cfg().mfu - 22) return answer(ST_LONG);
            Bytes buf(static_cast<std::size_t>(*len));
            std::size_t got = 0;
            while (got < buf.size()) {
                const ssize_t n = ::read(s.fd, buf.data() + got, buf.size() - got);
                if (n < 0) return answer(ST_FAILED);
                if (n == 0) break;
                got += static_cast<std::size_t>(n);
            }
            buf.resize(got);
            WBuffer w;
            w.write_int32(static_cast<std::int64_t>(got));
            w.write_binary(buf);
            return answer(ST_OK, w.data);
        }
        case FOPS_DELETE: {
            const auto path = r.read_str();
            if (!path) return answer(ST_PATH_INVAL);
            return answer(st.sandbox->remove_file(*path));
        }
        case FOPS_LIST: {
            const auto dir = r.read_str();
            std::string text;
            const auto status = st.sandbox->list_dir(dir.value_or(""), text);
            if (status != ST_OK) return answer(status);
            WBuffer w;
            w.write_uint32(static_cast<std::int64_t>(text.size()));
            w.write_binary(to_bytes(text));
            return answer(ST_OK, w.data);
        }
        case FOPS_DELETE_DIR: {
            const auto dir = r.read_str();
            if (!dir) return answer(ST_PATH_INVAL);
            const auto status = st.sandbox->remove_dir(*dir);
            answer(ST_WAIT_ACK);
            return event("FILEOPS", status);
        }
        case FOPS_SEEK:
            return answer(ST_NOTSUP);
        default:
            return answer(ST_INVAL);
        }
    }

    // --- flow graph ---------------------------------------------------------

    json* find_node(const std::string& key) {
        for (auto& [name, node] : st.nodes.items())
            if (name == key || (node.contains("id") && node["id"] == key)) return &node;
        return nullptr;
    }

    // Applies one node object; "$result" 0 when set, 9 when not.
    json set_node(const json& node) {
        std::string key;
        if (node.contains("id") && node["id"].is_string() && !node["id"].get<std::string>().empty()) key = node["id"];
        else if (node.contains("name") && node["name"].is_string()) key = node["name"];
        json result{{"$result", 9}};
        json* target = key.empty() ? nullptr : find_node(key);
        if (!target && node.contains("name") && node["name"].is_string() && !node["name"].get<std::string>().empty()) {
            st.nodes[node["name"].get<std::string>()] = json::object();
            target = &st.nodes[node["name"].get<std::string>()];
        }
        if (target) {
            target->update(node);
            result["$result"] = 0;
        }
        if (node.contains("name")) result["name"] = node["name"];
        else if (node.contains("id")) result["id"] = node["id"];
        return result;
    }

    void handle_node_set_pieces() {
        RBuffer r(payload);
        const auto total = r.read_uint32();
        const auto offset = r.read_uint32();
        const auto length = r.read_uint32();
        auto reset = [&] {
            s.json_cmd = -1;
            s.json_buf.clear();
        };
        if (!total || !offset || !length || r.size() != *length || *length == 0) {
            reset();
            return answer(ST_INVAL);
        }
        if (*total > static_cast<std::uint64_t>(cfg().max_json)) {
            reset();
            return answer(ST_LONG);
        }
        if (*offset == 0) {
            for (auto& other : st.sessions) {
                other->json_cmd = -1;
                other->json_buf.clear();
                other->json_buf.shrink_to_fit();
            }
            s.json_cmd = id;
            s.json_total = *total;
            s.json_buf.clear();
        } else if (s.json_cmd != id || *total != s.json_total || *offset != s.json_buf.size()) {
            reset();
            return answer(ST_OFFSET);
        }
        if (static_cast<std::uint64_t>(*offset) + *length > *total) {
            reset();
            return answer(ST_INVAL);
        }
        const ByteView piece = r.peek();
        s.json_buf.insert(s.json_buf.end(), piece.begin(), piece.end());
        if (s.json_buf.size() < s.json_total) return answer(ST_OK);
        const std::string text = cut_zero(s.json_buf);
        reset();
        answer(ST_WAIT_ACK);
        const auto j = parse_json(text);
        if (!j || !(j->is_object() || j->is_array())) return event("SET_ORV_FLOW_NODE", ST_INVAL);
        json results = json::array();
        if (j->is_array()) {
            for (const auto& node : *j) results.push_back(node.is_object() ? set_node(node) : json{{"$result", 9}});
        } else if (j->contains("name") || j->contains("id")) {
            results.push_back(set_node(*j));
        } else {
            // {"node name": {properties}, ...}
            for (const auto& [name, props] : j->items()) {
                json node = props.is_object() ? props : json::object();
                node["name"] = name;
                results.push_back(set_node(node));
            }
        }
        event("SET_ORV_FLOW_NODE", ST_OK, str_z(results.dump()));
    }

    void handle_named_get(const json& table, std::string_view evt, bool direct, bool missing_as_result) {
        RBuffer r(payload);
        const std::string names = r.read_str().value_or("");
        json result = json::array();
        const auto list = split_names(names);
        if (list.empty()) {
            for (const auto& [k, v] : table.items()) result.push_back(v);
        } else {
            for (const auto& n : list) {
                if (table.contains(n)) result.push_back(table[n]);
                else if (missing_as_result) result.push_back(json{{"$result", 9}, {"name", n}});
            }
        }
        send_json(evt, result.dump(), direct);
    }

    void handle_node_0_1_4() {
        if (isset) {
            if (payload.size() <= NODE_TARGET_LEN) return answer(ST_INVAL);
            const std::string target = cut_zero(payload.first(NODE_TARGET_LEN));
            const auto j = parse_json(cut_zero(payload.subspan(NODE_TARGET_LEN)));
            answer(ST_WAIT_ACK);
            if (target.empty() || !j || !j->is_object()) return event("SET_ORV_FLOW_NODE", ST_INVAL);
            json* node = find_node(target);
            if (!node) return event("SET_ORV_FLOW_NODE", ST_NOT_FOUND);
            node->update(*j);
            return event("SET_ORV_FLOW_NODE", ST_OK);
        }
        if (payload.size() != NODE_TARGET_LEN) return answer(ST_INVAL);
        const std::string target = cut_zero(payload);
        json* node = target.empty() ? nullptr : find_node(target);
        if (!node) return answer(ST_NOT_FOUND);
        answer(ST_OK, str_z(node->dump()));
    }

    void handle_graph_load(bool reload) {
        std::vector<std::string> list;
        if (!reload) {
            RBuffer r(payload);
            list = split_names(r.read_str().value_or(""));
        } else if (!payload.empty()) {
            return answer(ST_INVAL);
        }
        if (list.empty())
            for (const auto& [k, v] : st.graphs.items()) list.push_back(k);
        json result = json::array();
        for (const auto& n : list) {
            const bool known = st.graphs.contains(n);
            if (known) st.graphs[n]["state"] = "running";
            result.push_back(json{{"name", n}, {"$result", known ? 0 : 9}});
        }
        send_json(reload ? "RELOAD_ORV_FLOW_GRAPH" : "LOAD_ORV_FLOW_GRAPH", result.dump(), true);
    }

    void handle_flow_info(int which) {
        json j;
        if (which == ORV_FLOW_SYS_INFO) {
            j = json{{"engine", "orvflow"}, {"ver", "1.2.0"}, {"node_types", st.node_desc.size()},
                     {"graphs", st.graphs.size()}, {"repo", st.repo.size()}};
            return send_json("GET_ORV_FLOW_SYS_INFO", j.dump(), false);
        }
        if (which == ORV_FLOW_RUN_INFO) {
            json g = json::array();
            for (const auto& [k, v] : st.graphs.items()) g.push_back(json{{"name", k}, {"state", v["state"]}});
            j = json{{"uptime_s", static_cast<long>((now() - st.boot_ms) / 1000)}, {"nodes", st.nodes.size()}, {"graphs", g}};
            return send_json("GET_ORV_FLOW_RUN_INFO", j.dump(), false);
        }
        handle_named_get(st.graphs, "GET_ORV_FLOW_GRAPH_INFO", false, true);
    }

    void handle_repo() {
        if (!isset) {
            RBuffer r(payload);
            const auto list = split_names(r.read_str().value_or(""));
            json j = json::object();
            if (list.empty()) j = st.repo;
            for (const auto& n : list)
                if (st.repo.contains(n)) j[n] = st.repo[n];
            return answer_json(j);
        }
        const auto j = json_arg();
        if (!j) return;
        st.repo.update(*j);
        answer(ST_OK);
    }

    // --- dispatch -----------------------------------------------------------

    void run() {
        const CmdRule* rule = rule_of(id);
        if (!rule) return answer(ST_NOTSUP);
        if (isset && !(rule->allow & SET_ONLY)) return answer(ST_CMD_NOT_SET);
        if (!isset && !(rule->allow & GET_ONLY)) return answer(ST_CMD_NOT_GET);
        const bool old = d.mode_ != ServerMode::Current;
        if (id == ORV_FLOW_NODE_EX && d.mode_ == ServerMode::V0_1_4) return answer(ST_NOTSUP);
        if (!cfg().open_access && (isset ? rule->login_set : rule->login_get) && !holds_login()) {
            const bool expired = st.login_peer == s.peer;
            return answer(expired ? ST_AUTH_EXPIRED : ST_NO_AUTH);
        }
        // Traffic of the login holder keeps the login alive.
        if (holds_login() && st.login_expire != 0) st.login_expire = now() + st.login_keep_ms;
        switch (id) {
        case EXIT:
            if (!payload.empty()) return answer(ST_INVAL);
            answer(ST_OK);
            if (old) s.frame_mode = false;
            return;
        case RESTART: return handle_restart();
        case TEST: return handle_test();
        case FIRMWARE: return handle_segment(true);
        case DOWNLOAD_ORV_FLOW_GRAPH: return handle_segment(true);
        case FIRMWARE_KEY:
        case CHIP_KEY: return handle_segment(false);
        case RECOVER: return handle_recover();
        case SN: return handle_sn();
        case MACADDR: return answer(ST_OK, cfg().mac);
        case AUTH: return handle_auth();
        case LIST_CMD: return handle_list_cmd();
        case CALL: return handle_call();
        case FILEOPS: return handle_fileops();
        case NETIF_NAME: return handle_netif();
        case NETCONF: return handle_netconf();
        case IOTCONF: return handle_conf(st.iotconf, false);
        case DEBUG: return handle_conf(st.debug, true);
        case FIRMWARE_CLEAR: return handle_firmware_clear();
        case APPDATA: return handle_appdata(0);
        case APPDATAS: return handle_appdata(1);
        case SYSINFO: return handle_sysinfo();
        case STACK:
        case HEAP: return handle_table(id);
        case CPULOAD: return handle_cpuload();
        case SYSSTAT: return handle_sysstat();
        case ORV_FLOW_NODE:
            if (d.mode_ == ServerMode::V0_1_4) return handle_node_0_1_4();
            [[fallthrough]];
        case ORV_FLOW_NODE_EX:
            if (isset) return handle_node_set_pieces();
            return handle_named_get(st.nodes, "GET_ORV_FLOW_NODE", true, true);
        case ORV_FLOW_NODE_DESC: return handle_named_get(st.node_desc, "GET_ORV_FLOW_NODE_DESC", true, true);
        case LOAD_ORV_FLOW_GRAPH: return handle_graph_load(false);
        case RELOAD_ORV_FLOW_GRAPH: return handle_graph_load(true);
        case ORV_FLOW_SYS_INFO:
        case ORV_FLOW_RUN_INFO:
        case ORV_FLOW_GRAPH_INFO: return handle_flow_info(id);
        case DELETE_ORV_FLOW_GRAPH:
            if (!payload.empty()) return answer(ST_INVAL);
            st.graphs = json::object();
            return answer(ST_OK);
        case ORV_FLOW_NODE_REPO: return handle_repo();
        case CLEAR_ORV_FLOW_NODE_REPO:
            st.repo = json::object();
            return answer(ST_OK);
        case APP_LOG_COLLECTOR: return handle_app_log();
        default: return answer(ST_NOTSUP);
        }
    }
};

SimDevice::SimDevice(SimConfig cfg) : cfg_(std::move(cfg)), mode_(server_mode_of(cfg_.server_version)), st_(std::make_unique<State>()) {
    if (cfg_.mfu < 64 || cfg_.mfu > 65539) throw ValueError("mfu must be 64 to 65539");
    if (cfg_.mtu < 16) throw ValueError("mtu must be at least 16");
    st_->sn = cfg_.sn;
    st_->mac_hex = mac_text(cfg_.mac, "");
    reset_config(*st_, cfg_, mode_);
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
    return {};
}

std::vector<SimOut> SimDevice::on_bytes(std::string_view peer, ByteView data) {
    std::vector<SimOut> out;
    auto& list = st_->sessions;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s->peer == peer; });
    if (it == list.end()) {
        if (list.size() >= MAX_SESSIONS) list.pop_back();
        auto s = std::make_unique<Session>();
        s->peer = std::string(peer);
        s->frame_mode = mode_ == ServerMode::Current;
        list.push_front(std::move(s));
    } else if (it != list.begin()) {
        list.splice(list.begin(), list, it);
    }
    Session& s = *list.front();
    const double now = time_now_ms();
    if (!s.in.empty() && now - s.partial_since > PARTIAL_TIMEOUT_MS) s.in.clear();
    // A whole valid frame arriving on its own ends a frame left incomplete
    // (a lying length), rather than waiting behind it.
    if (!s.in.empty() && s.frame_mode && qz_verify_checksum(data)) s.in.clear();
    if (s.in.empty()) s.partial_since = now;
    s.in.insert(s.in.end(), data.begin(), data.end());
    if (s.in.size() > SESSION_INPUT_MAX) s.in.erase(s.in.begin(), s.in.end() - static_cast<long>(SESSION_INPUT_MAX));

    const auto sync = to_bytes(HANDSHAKE_SYNC);
    auto handshake = [&](std::size_t limit) {
        // Servers before 1.1.0 switch into frame mode on "+++AT", also when
        // they are in it already (the client cannot know).
        if (mode_ == ServerMode::Current) return false;
        const auto pos = std::search(s.in.begin(), s.in.begin() + static_cast<long>(limit), sync.begin(), sync.end());
        if (pos == s.in.begin() + static_cast<long>(limit)) return false;
        if (cfg_.log) cfg_.log->raw(st_->mac_hex, "rx", sync);
        s.in.erase(s.in.begin(), pos + static_cast<long>(sync.size()));
        s.frame_mode = true;
        const Bytes reply = to_bytes(HANDSHAKE_REPLY);
        if (cfg_.log) cfg_.log->raw(st_->mac_hex, "tx", reply);
        out.push_back({reply, cfg_.faults.delay_ms});
        return true;
    };

    for (;;) {
        if (!s.frame_mode) {
            if (handshake(s.in.size())) continue;
            // Plain mode ignores everything else; keep a tail that may start the sync.
            if (s.in.size() > sync.size()) s.in.erase(s.in.begin(), s.in.end() - static_cast<long>(sync.size() - 1));
            break;
        }
        const auto tag = std::find(s.in.begin(), s.in.end(), QZ_TAG_VAL);
        const auto skip = static_cast<std::size_t>(tag - s.in.begin());
        if (skip >= sync.size() && handshake(skip)) continue;
        if (tag == s.in.end()) {
            if (s.in.size() > sync.size()) s.in.erase(s.in.begin(), s.in.end() - static_cast<long>(sync.size() - 1));
            break;
        }
        s.in.erase(s.in.begin(), tag);
        if (s.in.size() < QZ_TRANS_HEADER_TILL_LEN) break;
        const std::size_t length = s.in[2] | (s.in[3] << 8);
        if (length < QZ_WRAP_LEN - QZ_TRANS_HEADER_TILL_LEN) {
            s.in.erase(s.in.begin());
            continue;
        }
        const std::size_t total = length + QZ_TRANS_HEADER_TILL_LEN;
        if (s.in.size() < total) break;
        const Bytes frame(s.in.begin(), s.in.begin() + static_cast<long>(total));
        if (!qz_verify_checksum(frame)) {
            if (cfg_.log) cfg_.log->frame(st_->mac_hex, "rx", frame, "checksum");
            s.in.erase(s.in.begin());  // resynchronise on the next tag
            continue;
        }
        s.in.erase(s.in.begin(), s.in.begin() + static_cast<long>(total));
        s.partial_since = now;
        if (cfg_.log) cfg_.log->frame(st_->mac_hex, "rx", frame);
        // Requests only: command kind on channel 0, role bit clear.
        if (frame[1] != 0 || (frame[10] & 2)) continue;
        ++st_->rx_frames;
        Handler h{*this, *st_, s, out, 0, false, 0, 0xFFFF, {}, false};
        h.id = (frame[10] | (frame[11] << 8)) >> 2;
        h.isset = (frame[10] & 1) != 0;
        h.seq = frame[4];
        h.flowid = static_cast<std::uint16_t>(frame[8] | (frame[9] << 8));
        h.payload = qz_cmd_payload_view(frame);
        if (frame.size() > static_cast<std::size_t>(cfg_.mfu)) {
            h.answer(ST_LONG);
            continue;
        }
        try {
            h.run();
        } catch (const std::exception&) {
            // Undecodable arguments (bad UTF-8, values out of range).
            if (!h.answered) h.answer(ST_INVAL);
        }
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
            Bytes frame = pack_event(APP_LOG_COLLECTOR, app_log_tags(now_ms - st_->boot_ms, msg), event_seq_++);
            ++events_;
            ++st_->tx_frames;
            if (cfg_.log) cfg_.log->frame(st_->mac_hex, "tx", frame);
            result.emplace_back(s.peer, SimOut{std::move(frame), 0});
        }
    }
    return result;
}

}  // namespace qzbp::sim
