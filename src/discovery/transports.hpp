#pragma once
// The transports: one descriptor each (udpm, com, mqtt, ble, tesk), holding
// what the rest of the program needs to know of it: its name, the kind of
// its interface records, the device-entry member that says a device can be
// reached this way, the members of its transport records, its discover
// options and its scanner. How a device entry becomes a stream is the typed
// entry's business (discovery/device_entry.hpp), and DeviceEntry's list of
// alternatives is the table: a transport is added there, in the order the
// transports are tried and listed.
//
// The code of the heavy transports (MQTT, BLE, cloud) is kept apart in a
// module (`module`, discovery/transport_module.hpp) that is loaded on first use.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/data_object.hpp"

namespace qzbp {

class QzbpManager;

// An option of the discover subcommands that belongs to one transport.
struct DiscoverOption {
    bool integer = false;      // an integer option, else a text option
    std::string_view name;     // "--mqtt_url"
    bool has_default = false;  // text options: whether text_default is the default
    std::string text_default;
    std::int64_t int_default = 0;  // integer options: the default
    std::string_view help;
    std::vector<Value> choices;  // empty: any value
};
inline DiscoverOption text_option(std::string_view name, std::string_view help) {
    return DiscoverOption{false, name, false, {}, 0, help, {}};
}
inline DiscoverOption text_option(std::string_view name, std::string fallback, std::string_view help) {
    return DiscoverOption{false, name, true, std::move(fallback), 0, help, {}};
}
inline DiscoverOption int_option(std::string_view name, std::int64_t fallback, std::string_view help,
                                 std::vector<Value> choices = {}) {
    return DiscoverOption{true, name, false, {}, fallback, help, std::move(choices)};
}

struct TransportDesc {
    std::string_view name;      // "mqtt": --interface_preferred, --only, the entry's "itf"
    std::string_view itf_kind;  // "MqttItf": interface and transport records, device file names
    std::string_view key;       // "mqtt_url": present in a device entry reachable this way
    // Members of a transport record of this kind after "itf_repr" and
    // "itf_type": the ones a device entry takes over from the devices file.
    std::vector<std::string> trans_members;
    std::vector<DiscoverOption> discover_options;
    // The help of the transport's own subcommand, discover_<name>.
    std::string_view discover_help;
    // Empty for a transport built into the program; otherwise the module
    // (qzbpcmd-{module}.so) that holds its code, and its name in messages.
    std::string_view module;
    std::string_view label;
    // Each stream write is one message on a medium other clients share (a
    // broker's topic pair): an Ovis packet must then go in one write, or
    // another client's message can land between its pieces.
    bool packet_per_write = false;
    // Scanners start in the order of this rank (serial ports first).
    int scan_rank = 0;
    // Starts the transport's scan threads when the discover options ask for them.
    void (*scan)(QzbpManager& manager) = nullptr;
};

// Every transport, in the order of DeviceEntry's alternatives.
std::span<const TransportDesc* const> transports();
// The transport named `name` ("udpm", ...) or whose records are of kind
// `itf_kind` ("UdpmItf", ...); null for none.
const TransportDesc* transport_named(std::string_view name);
const TransportDesc* transport_of_kind(std::string_view itf_kind);

}  // namespace qzbp
