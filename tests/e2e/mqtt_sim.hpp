#pragma once
// A qzbps-sim process serving through an MQTT broker and the Ovis tunnel to
// its first device over MqttIostream on the client's default topic pair.
// Shared by the MQTT end-to-end tests and the MQTT benchmark.
#include <memory>
#include <string>
#include <vector>

#include "sim_tunnel.hpp"
#include "mqtt/mqtt_iostream.hpp"

namespace qzbp::e2e {

// The topics qzbpcmd uses by default: it publishes on the first and subscribes to the second.
inline constexpr const char* CLIENT_PUB_TOPIC = "qzbps_server";
inline constexpr const char* CLIENT_SUB_TOPIC = "qzbps_client";

inline MqttParams client_mqtt_params(const std::string& url) {
    return mqtt_params_from(
        mqtt_conn_params_gen(url, std::nullopt, std::nullopt, CLIENT_SUB_TOPIC, CLIENT_PUB_TOPIC, 0));
}

// `sim_path --mqtt url options...`, reached through the broker at `url`.
inline std::unique_ptr<SimTunnel> mqtt_sim_tunnel(const std::string& sim_path, const std::string& url,
                                                  const std::vector<std::string>& options, std::size_t ovis_mfu) {
    std::vector<std::string> argv{sim_path, "--mqtt", url};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<SimTunnel>(
        argv, [&url] { return std::make_unique<MqttIostream>(client_mqtt_params(url)); }, ovis_mfu);
}

}  // namespace qzbp::e2e
