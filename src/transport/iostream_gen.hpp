#pragma once
// iostream_gen: builds a transport stream from a record of settings
// ("proto", "host", "port", "local_host", "local_port", "timeout_ms",
// "baudrate", "write_timeout_ms", "ble_address"; for "mqtt" the record of
// mqtt_conn_params_gen: "broker", "port", "sub_topic", "pub_topic", "qos",
// "user", "password", "clientid").
#include <functional>
#include <memory>
#include <string>

#include "toolkit/data_object.hpp"
#include "transport/iostream.hpp"

namespace qzbp {

// Throws Error for a missing required entry or an unknown kind. Built in:
// "tcp", "udp", "serial", "serial_rb".
std::unique_ptr<Iostream> iostream_gen(const DataObject& config);

// The stream kinds of the transport modules ("mqtt": an MqttIostream to the
// record of mqtt_conn_params_gen; "ble": a MirelIostream to "ble_address";
// "tesk": the cloud stream) register a maker for their "proto" here when the
// module is loaded or linked in; iostream_gen passes them the whole record.
using IostreamMaker = std::function<std::unique_ptr<Iostream>(const DataObject& config)>;
bool iostream_gen_register(const std::string& proto, IostreamMaker maker);

// For makers: the entry `key` of `config`; Error "iostream_gen: \"{proto}\"
// needs \"{key}\"" when it is missing or empty.
const Value& iostream_gen_required(const DataObject& config, const char* key, const std::string& proto);

}  // namespace qzbp
