#include "sim_mqtt_server.hpp"

#include <algorithm>

#include "toolkit/print.hpp"

namespace qzbp::sim {

namespace {

// Every client shares the broker's topic pair: one peer for the hub.
constexpr const char* MQTT_PEER = "mqtt";
constexpr std::size_t READ_PIECE = 64 * 1024;

}  // namespace

SimMqttServer::SimMqttServer(SimOvisHub& hub, const MqttParams& params, int mtu)
    : SimServer(hub, mtu), stream_(std::make_unique<MqttIostream>(params)) {
    print_info("qzbps-sim: mqtt", params.broker, params.port, "sub", params.sub_topic, "pub", params.pub_topic);
}

SimMqttServer::~SimMqttServer() {
    if (stream_) stream_->close();
}

void SimMqttServer::poll_input(double wait_ms) {
    if (!stream_->wait_for_data(wait_ms)) return;
    while (const auto got = stream_->read(READ_PIECE)) received(MQTT_PEER, *got);
}

void SimMqttServer::send(const std::string& /*peer*/, ByteView bytes) {
    const auto piece = static_cast<std::size_t>(std::max(mtu_, 1));
    for (std::size_t off = 0; off < bytes.size(); off += piece)
        stream_->write(bytes.subspan(off, std::min(piece, bytes.size() - off)));
}

}  // namespace qzbp::sim
