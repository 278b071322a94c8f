#pragma once
// BluezCentral: a BLE central through BlueZ's D-Bus API (the service
// org.bluez on the system bus; the standard DBUS_SYSTEM_BUS_ADDRESS variable
// points the program at another bus). No raw HCI sockets and no root: a user
// in the usual bluetooth policy can scan and connect.
//
// One BluezCentral holds one bus connection and belongs to one thread: every
// call and every callback runs in the thread that calls poll(). Threads that
// need the bus at the same time each make their own BluezCentral.
//
//   BluezCentral bus;
//   bus.start_discovery([](const BleDevice& d) { ... });
//   while (...) bus.poll(10);
//   bus.stop_discovery();
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/bytes.hpp"

namespace qzbp {

// One device as BlueZ reports it (a plain record: it can cross threads).
struct BleDevice {
    std::string path;  // D-Bus object path, e.g. /org/bluez/hci0/dev_C0_11_22_33_44_55
    std::string address;
    std::optional<std::string> name;
    std::optional<int> rssi;
    // Manufacturer-specific advertising entries: company id and data, in the
    // order BlueZ lists them (ascending company id).
    std::vector<std::pair<std::uint16_t, Bytes>> manufacturer_data;

    // "{address}: {name}", or the address alone for a device without a name.
    std::string text() const;
    // The name, or the address for a device without a name.
    std::string display_name() const { return name ? *name : address; }
};

// One GATT characteristic of a connected device.
struct GattChar {
    std::string path;
    std::string uuid;
    std::vector<std::string> flags;  // "read", "write", "write-without-response", "notify", ...

    // "{uuid} ({path})"
    std::string text() const;
    // "['write', 'notify']"
    std::string flags_text() const;
};

class BluezCentral {
public:
    using DeviceHandler = std::function<void(const BleDevice&)>;
    using ValueHandler = std::function<void(const std::string& char_path, ByteView value)>;
    using LinkHandler = std::function<void(bool connected)>;

    // Connects to the system bus. ConnectionError when it cannot be reached.
    BluezCentral();
    ~BluezCentral();
    BluezCentral(const BluezCentral&) = delete;
    BluezCentral& operator=(const BluezCentral&) = delete;

    // Runs the callbacks of what the bus delivered, waiting at most `wait_ms`
    // for something to arrive on the bus or, when given, on `wake_fd`
    // (readable: the wait ends early; the caller drains it).
    void poll(double wait_ms, int wake_fd = -1);

    // LE discovery on the first adapter. `on_device` runs (inside poll) for
    // every advertisement seen: a device that appears, or whose RSSI, name or
    // manufacturer data changes. ConnectionError without BlueZ or an adapter.
    void start_discovery(DeviceHandler on_device);
    void stop_discovery();
    // A device BlueZ already knows (its cache), by address (any case).
    std::optional<BleDevice> known_device(const std::string& address);

    // Connects and waits until BlueZ has resolved the device's services.
    // ConnectionError on refusal or when `timeout_ms` passes.
    void connect(const std::string& device_path, double timeout_ms);
    void disconnect(const std::string& device_path, double timeout_ms);
    bool is_connected(const std::string& device_path);
    // `on_link` runs when the device's Connected property changes.
    void watch_link(const std::string& device_path, LinkHandler on_link);

    std::vector<GattChar> characteristics(const std::string& device_path);
    // The ATT MTU BlueZ reports for the characteristic (BlueZ 5.62 and later).
    std::optional<int> mtu(const std::string& char_path);
    // StartNotify; `on_value` gets every notified value of the characteristic.
    void start_notify(const std::string& char_path, ValueHandler on_value);
    // ReadValue of the characteristic's descriptor 2902. Absent when BlueZ
    // does not expose the descriptor or refuses to read it.
    std::optional<Bytes> read_ccc(const std::string& char_path);
    // The characteristic's Notifying property.
    bool notifying(const std::string& char_path);
    // WriteValue with type "request" (response) or "command" (without).
    void write(const std::string& char_path, ByteView data, bool response, double timeout_ms);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "C0:11:22:33:44:55" -> "C0:11:22:33:44:55" upper case; compares addresses.
std::string ble_address_norm(const std::string& address);

}  // namespace qzbp
