#pragma once
// BLETPClient: the transparent-transmission client of one BLE module. It
// enables notifications on the module's send characteristic and writes to its
// receive characteristic. A worker thread of its own makes every D-Bus call
// for the client (its own bus connection); the caller's thread only sets
// flags, queues writes and reads received bytes.
//
//   BLETPClient c("C0:11:22:33:44:55");   // or a BleDevice from a scan
//   if (c.connect() == 0) { c.write(bytes); auto got = c.read(64); }
//   c.disconnect();
//
// "Connected" means that the module accepted the notification subscription:
// its descriptor 2902 reads 1, or, where BlueZ does not let a client read
// that descriptor, the characteristic's Notifying property is true.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "toolkit/bytes.hpp"
#include "ble/bluez_central.hpp"

namespace qzbp {

// The module's characteristics, named from the module's side.
inline constexpr const char* MIREL_CHAR_READ_UUID = "0000ffd1-0000-1000-8000-00805f9b34fb";   // we write here
inline constexpr const char* MIREL_CHAR_WRITE_UUID = "0000fff1-0000-1000-8000-00805f9b34fb";  // it notifies here

// Called before every BLE scan. BlueZ needs no reset: nothing happens.
void ble_service_reset();

class BLETPClient {
public:
    static constexpr std::size_t WRITE_QUEUE_MAX = 50;
    // Received bytes kept at most; a module that sends more than the reader
    // takes loses the excess (with a warning), memory stays bounded.
    static constexpr std::size_t RX_BUFFER_MAX = 4u << 20;
    static constexpr double FIND_TIMEOUT_S = 10;
    static constexpr double CONNECT_TIMEOUT_S = 10;
    static constexpr double WRITE_TIMEOUT_MS = 5000;

    // By address: the device is looked up in BlueZ's cache, else by a scan of
    // at most `find_timeout_s` in the calling thread; ConnectionError "Not
    // found BLE device: {address}" when it does not show.
    BLETPClient(const std::string& address, std::string rchar_uuid = MIREL_CHAR_READ_UUID,
                std::string tchar_uuid = MIREL_CHAR_WRITE_UUID, double find_timeout_s = FIND_TIMEOUT_S);
    BLETPClient(const BleDevice& device, std::string rchar_uuid = MIREL_CHAR_READ_UUID,
                std::string tchar_uuid = MIREL_CHAR_WRITE_UUID);
    ~BLETPClient();
    BLETPClient(const BLETPClient&) = delete;
    BLETPClient& operator=(const BLETPClient&) = delete;

    // Asks the worker to connect and waits until connected or `timeout_s`
    // passed: 0 when connected, -1 otherwise.
    int connect(double timeout_s = CONNECT_TIMEOUT_S);
    bool is_connected() const;
    // Queues one characteristic value; waits while WRITE_QUEUE_MAX writes are
    // pending. ValueError for empty bytes, ConnectionError when not connected.
    void write(ByteView bytes, bool response = false);
    // Up to `len` bytes received, or null. ConnectionError when not connected.
    std::optional<Bytes> read(std::size_t len = 1);
    // Waits up to `timeout_ms` for received bytes.
    bool wait_for_data(double timeout_ms);
    void clear_received();
    // Stops the worker (which disconnects) and waits up to `timeout_s` for it.
    void disconnect(double timeout_s = 1);

    const std::string& name() const;
    const BleDevice& device() const;
    // The MTU BlueZ reported at connection (absent before, or when BlueZ does not tell).
    std::optional<int> mtu() const;
    std::size_t pending_writes() const;

    struct State;

private:
    void start();
    std::shared_ptr<State> st_;
};

}  // namespace qzbp
