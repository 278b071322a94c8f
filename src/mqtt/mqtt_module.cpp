// The MQTT transport module (qzbpcmd-mqtt.so): the stream through a broker.
#include "discovery/transport_module.hpp"
#include "mqtt/mqtt_iostream.hpp"
#include "transport/iostream_gen.hpp"

namespace qzbp {

namespace {

void register_streams() {
    iostream_gen_register("mqtt", [](const DataObject& config) -> std::unique_ptr<Iostream> {
        // the record of mqtt_conn_params_gen: broker, port, sub_topic, pub_topic, qos, user, password, clientid
        for (const char* key : {"broker", "port", "sub_topic", "pub_topic"}) iostream_gen_required(config, key, "mqtt");
        return std::make_unique<MqttIostream>(mqtt_params_from(config));
    });
}

const TransportModule MQTT_MODULE{.register_streams = register_streams};

}  // namespace

}  // namespace qzbp

extern "C" const qzbp::TransportModule* qzbp_module_mqtt() { return &qzbp::MQTT_MODULE; }
