#pragma once
// MqttIostream: the byte stream carried through an MQTT broker (plain MQTT
// over TCP). Every write is published as one message on the publish topic;
// every message that arrives on the subscribe topic is appended to a bounded
// read-ahead. Message boundaries are not kept: the Ovis layer above finds its
// packets by their tags, so one topic pair can carry several devices.
//
//   DataObject p = mqtt_conn_params_gen("broker.local:1883", "alice:secret", {}, "qzbps_client", "qzbps_server", 0);
//   MqttIostream s(mqtt_params_from(p));   // connects and subscribes, or throws
//
// The MQTT client library runs its own network thread, which appends to the
// read-ahead; the stream's user reads it. Reads never wait; read_len,
// read_len_with_header and wait_for_data wait on the arrival of messages.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "transport/iostream.hpp"
#include "transport/mqtt_params.hpp"

namespace qzbp {

// How long construction waits for the broker to accept the connection.
inline constexpr double MQTT_CONNECT_WAIT_MS = 5000;
inline constexpr int MQTT_KEEPALIVE_S = 120;
// The read-ahead holds at most this many bytes: beyond them the oldest bytes
// are dropped (and counted), so a flood on the subscribe topic cannot grow
// memory without bound. Far above what one request ever has in flight.
inline constexpr std::size_t MQTT_READ_AHEAD_MAX = 4u << 20;
// The largest message taken from the subscribe topic. Over MQTT v5 the broker
// is told (maximum packet size) and does not send larger ones at all; a
// broker without v5 still sends them, and they are dropped on arrival with a
// warning. Far above any Ovis packet (at most 64 KiB).
inline constexpr std::size_t MQTT_MESSAGE_MAX = 1u << 20;

class MqttIostream : public Iostream {
public:
    // Prints the parameters (the user name only), connects, starts the
    // library's network thread and waits up to MQTT_CONNECT_WAIT_MS for the
    // broker to accept and to confirm the subscription, so that nothing
    // published after construction is missed. ConnectionError when the
    // broker cannot be reached or has not accepted in time (its refusals are
    // printed as they come).
    explicit MqttIostream(const MqttParams& params, std::size_t read_ahead_max = MQTT_READ_AHEAD_MAX,
                          std::size_t message_max = MQTT_MESSAGE_MAX);
    ~MqttIostream() override;

    // One message on the publish topic; does not wait for delivery.
    // Publishing errors are ignored (the layers above time out).
    void write(ByteView data) override;
    // Up to `rlen` bytes of the read-ahead, or null when it is empty.
    std::optional<Bytes> read(std::size_t rlen = 1) override;
    Bytes read_len(std::size_t rlen, double timeout_ms) override;
    Bytes read_len_with_header(ByteView header, std::size_t rlen, double timeout_ms) override;
    bool wait_for_data(double timeout_ms = 0) override;
    // Discards the read-ahead, as the other streams discard theirs.
    void flush_input() override;
    // Disconnects, stops the network thread and prints "mqtt disconnect ret={ret}".
    void close() override;
    bool need_keepalive() const override { return false; }

    bool connected() const;
    std::size_t buffered() const;
    // Bytes dropped so far because the read-ahead was full.
    std::size_t dropped() const;
    // Messages dropped on arrival for being larger than message_max.
    std::size_t refused_messages() const;
    // The MQTT protocol version in use: 5 or 4 (3.1.1).
    int protocol_version() const;
    const MqttParams& params() const;

    struct Impl;

private:
    // Creates the client, connects with the protocol version chosen and starts
    // the network thread (ConnectionError when the broker cannot be reached
    // before `deadline`).
    void connect_once(const std::string& where, double deadline);
    int stop_client();

    std::unique_ptr<Impl> impl_;
};

}  // namespace qzbp
