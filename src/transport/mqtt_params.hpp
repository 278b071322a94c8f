#pragma once
// The parameters of an MQTT stream (src/mqtt/mqtt_iostream.hpp): the
// command-line form of a broker and its credentials, and the record of named
// parameters it becomes. Plain text handling, no MQTT library: the front end
// checks a device entry and shows what it uses before the MQTT module loads.
#include <optional>
#include <string>

#include "toolkit/data_object.hpp"

namespace qzbp {

// Construction parameters of MqttIostream.
struct MqttParams {
    std::string broker;
    int port = 0;
    std::string sub_topic;
    std::string pub_topic;
    int qos = 0;
    std::optional<std::string> user;  // no credentials when absent or empty
    std::optional<std::string> password;
    std::string clientid;      // empty: the library makes one up
    double rx_timeout_ms = 0;  // accepted, not used
    // MQTT v5 first (falling back to 3.1.1 for a broker without it); false:
    // 3.1.1 only.
    bool try_v5 = true;
};

// The command-line form of a broker and its credentials as a record of named
// construction parameters: "broker" and "port" from `url` ("host:port", no
// scheme; ValueError without a colon or with a port that is not a number in
// 1..65535), "qos", "user" (the text of `user` before its first colon) and
// "password" (between the first and second colon, only when the first colon
// is not the first character), and "clientid", "pub_topic", "sub_topic" only
// when given and not empty.
DataObject mqtt_conn_params_gen(const std::string& url, const std::optional<std::string>& user,
                                const std::optional<std::string>& clientid, const std::optional<std::string>& sub_topic,
                                const std::optional<std::string>& pub_topic, int qos);

// The parameters named in such a record. ValueError for a missing broker,
// port or topic, or a quality of service outside 0..2.
MqttParams mqtt_params_from(const DataObject& record);

}  // namespace qzbp
