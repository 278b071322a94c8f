/*
 * Builds the tables a simulated device starts from and writes them back over a State that already
 * exists. The reset copies st.sn into the system information, so the serial number has to be set
 * before the call. How the device server describes itself there depends on the server mode.
 */
#include "sim_state.hpp"

#include <fmt/format.h>

#include "sim_flow_engine.hpp"

namespace qzbp::sim {

namespace {

json default_node_desc() {
    return json{{"inject", {{"type", "inject"}, {"inputs", 0}, {"outputs", 1}, {"props", {{"interval", "int"}}}}},
                {"debug", {{"type", "debug"}, {"inputs", 1}, {"outputs", 0}, {"props", {{"level", "string"}}}}},
                {"function", {{"type", "function"}, {"inputs", 1}, {"outputs", 1}, {"props", {{"code", "string"}}}}}};
}

}  // namespace

std::string sim_mac_text(const std::array<std::uint8_t, 6>& mac, std::string_view sep) {
    std::string s;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        // The separator goes before each byte but the first, so six bytes get five of them.
        if (i) s += sep;
        // Two digits keep the leading zero: 5 becomes "05".
        s += fmt::format("{:02x}", mac[i]);
    }
    return s;
}

void sim_reset_config(SimDevice::State& st, const SimConfig& cfg, ServerMode mode) {
    st.password = cfg.password;
    json server;
    // This null is not stored: V0_1_4 gets the plain number qzbp_max_packet below. Other modes
    // store the bare version or an object with ver, mfu and mtu.
    if (mode == ServerMode::V0_1_4) server = nullptr;
    else if (cfg.server_info_text) server = cfg.server_version;
    else server = json{{"ver", cfg.server_version}, {"mfu", cfg.mfu}, {"mtu", cfg.mtu}};
    st.sysinfo = json{{"name", "qzbps-sim"}, {"model", "QZ-SIM"}, {"hw_ver", "1.0"},
                      {"fw_ver", "1.0.0"},   {"sn", st.sn},       {"mac", sim_mac_text(cfg.mac, ":")}};
    if (mode == ServerMode::V0_1_4) st.sysinfo["qzbp_max_packet"] = cfg.mfu;
    else st.sysinfo["qzbps_server"] = server;
    st.netconf = json{{"eth0",
                       {{"name", "eth0"},
                        {"dhcp", 1},
                        {"ip", "192.168.1.100"},
                        {"mask", "255.255.255.0"},
                        {"gw", "192.168.1.1"},
                        {"dns", "192.168.1.1"}}},
                      {"wlan0", {{"name", "wlan0"}, {"dhcp", 1}, {"ssid", ""}, {"ip", ""}}}};
    st.iotconf = json{{"platform", "tesk"}, {"enable", 0}, {"url", ""}, {"devid", ""}};
    st.debug = json{{"log_level", 2}, {"trace", 0}};
    st.appdata[0].clear();
    st.appdata[1].clear();
    st.node_desc = default_node_desc();
    st.repo = json::object();
    sim_flow_reset(st);
}

}  // namespace qzbp::sim
