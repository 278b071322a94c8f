#pragma once
// The simulator's MQTT loop: its devices reach the broker through one
// MqttIostream. They subscribe to the topic that clients publish on and
// publish on the topic that clients subscribe to, so that every device of
// every simulator on the broker shares one topic pair; the Ovis packets name
// the device they are for.
#include <memory>

#include "sim_server.hpp"
#include "mqtt/mqtt_iostream.hpp"

namespace qzbp::sim {

class SimMqttServer : public SimServer {
public:
    // Connects (MqttIostream's 5 s wait) or throws ConnectionError.
    SimMqttServer(SimOvisHub& hub, const MqttParams& params, int mtu = 1024);
    ~SimMqttServer() override;

protected:
    void poll_input(double wait_ms) override;
    // One message per piece of at most mtu bytes, as a device writes its medium.
    void send(const std::string& peer, ByteView bytes) override;

private:
    std::unique_ptr<MqttIostream> stream_;
};

}  // namespace qzbp::sim
