/*
 * Turns command-line style MQTT settings into a record, and such a record into checked parameters.
 * mqtt_conn_params_gen() splits the address and the user text and stores optional entries only
 * when they are given. mqtt_params_from() checks the record afresh, since it may come from
 * elsewhere with its port as text or with entries missing. Both throw ValueError for values they
 * refuse.
 */
#include "transport/mqtt_params.hpp"

#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "toolkit/errors.hpp"

namespace qzbp {

namespace {

std::optional<std::string> non_empty(const std::optional<std::string>& s) {
    if (s && !s->empty()) return s;
    return std::nullopt;
}

// The whole text has to be the number, so "1883a" is refused; `url` serves only the message.
int port_number(std::string_view text, std::string_view url) {
    int port = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || port < 1 || port > 65535)
        throw ValueError(fmt::format("MQTT url {}: the port must be a number from 1 to 65535", url));
    return port;
}

// Null gives an empty string, which callers treat as missing; other values are turned into text.
std::string text_field(const DataObject& record, std::string_view name) {
    const Value& v = record.attr(name);
    if (v.is_str()) return v.as_str();
    if (v.is_null()) return {};
    return to_text(v);
}

}  // namespace

DataObject mqtt_conn_params_gen(const std::string& url, const std::optional<std::string>& user,
                                const std::optional<std::string>& clientid, const std::optional<std::string>& sub_topic,
                                const std::optional<std::string>& pub_topic, int qos) {
    if (url.find("://") != std::string::npos)
        throw ValueError(fmt::format("MQTT url {}: expected host:port, without a scheme", url));
    const auto colon = url.find(':');
    if (colon == std::string::npos) throw ValueError(fmt::format("MQTT url {}: expected host:port", url));
    // A second colon ends the port, and what follows it is ignored: "host:1883:x" gives port 1883.
    const auto second = url.find(':', colon + 1);
    const std::string_view port_text =
        std::string_view(url).substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
    DataObject p;
    p.set_item("broker", url.substr(0, colon));
    p.set_item("port", port_number(port_text, url));
    p.set_item("qos", qos);
    if (user) {
        // "u:pw" gives user "u" and password "pw"; a further colon ends the password. Without a
        // colon the whole text is the user and no password is stored, and a leading colon stores
        // an empty user and no password.
        const auto uc = user->find(':');
        p.set_item("user", user->substr(0, uc));
        if (uc != std::string::npos && uc != 0) {
            const auto uc2 = user->find(':', uc + 1);
            p.set_item("password", user->substr(uc + 1, uc2 == std::string::npos ? std::string::npos : uc2 - uc - 1));
        }
    }
    if (const auto c = non_empty(clientid)) p.set_item("clientid", *c);
    if (const auto t = non_empty(pub_topic)) p.set_item("pub_topic", *t);
    if (const auto t = non_empty(sub_topic)) p.set_item("sub_topic", *t);
    return p;
}

MqttParams mqtt_params_from(const DataObject& record) {
    MqttParams p;
    p.broker = text_field(record, "broker");
    if (p.broker.empty()) throw ValueError("MQTT: no broker");
    const Value& port = record.attr("port");
    // An integer port skips port_number(), so the range check below is what stops 0 or 70000.
    if (port.is_int()) p.port = static_cast<int>(port.as_int());
    else p.port = port_number(text_field(record, "port"), p.broker);
    if (p.port < 1 || p.port > 65535) throw ValueError(fmt::format("MQTT: port {} out of range", p.port));
    p.sub_topic = text_field(record, "sub_topic");
    p.pub_topic = text_field(record, "pub_topic");
    // Topics are optional when the record is made but required here.
    if (p.sub_topic.empty() || p.pub_topic.empty()) throw ValueError("MQTT: both sub_topic and pub_topic are needed");
    p.qos = static_cast<int>(record.get_int("qos", 0));
    if (p.qos < 0 || p.qos > 2) throw ValueError(fmt::format("MQTT: qos {} is not 0, 1 or 2", p.qos));
    // A missing or null entry leaves the field at its default, while an empty string in the record
    // is assigned.
    if (record.has("user") && !record.attr("user").is_null()) p.user = text_field(record, "user");
    if (record.has("password") && !record.attr("password").is_null()) p.password = text_field(record, "password");
    p.clientid = text_field(record, "clientid");
    p.rx_timeout_ms = record.get_double("rx_timeout_ms", 0);
    return p;
}

}  // namespace qzbp
