/*
 * Talks to BlueZ over the system D-Bus and turns its objects into BleDevice and GattChar records.
 * Method calls are made synchronously through cached proxies, while advertisements, link changes
 * and characteristic values arrive as signals whose handlers run on the thread that calls poll(),
 * so the owner has to keep calling it. Subscriptions are held as slots and end when the slots are
 * cleared. Errors of actions such as connect or write become ConnectionError, while queries such
 * as mtu() and notifying() answer with an absent value or false.
 */
#include "ble/bluez_central.hpp"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/time.hpp"
#include "ble/bluez_names.hpp"

namespace qzbp {

namespace {

using namespace bluez;
constexpr double CALL_TIMEOUT_MS = 5000;

using Props = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Props>;
using Objects = std::map<sdbus::ObjectPath, Interfaces>;

// Anything below 1 ms, negative values included, is raised to 1 ms, because sd-bus takes a timeout
// of zero as its own default. 0.2 gives 1000 microseconds and 2.5 gives 2500.
std::chrono::microseconds usec(double ms) {
    return std::chrono::microseconds(static_cast<long long>(std::max(ms, 1.0) * 1000));
}

[[noreturn]] void rethrow(const sdbus::Error& e, const std::string& what) {
    throw ConnectionError(fmt::format("{}: {} {}", what, e.getName(), e.getMessage()));
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads one property of a type, leaving `out` alone when it is absent or of
// another type (a peer's odd property is ignored, not fatal).
template <typename T>
bool take(const Props& props, const char* name, T& out) {
    const auto it = props.find(name);
    // The type is tested first because get() throws on a mismatch.
    if (it == props.end() || !it->second.containsValueOfType<T>()) return false;
    out = it->second.get<T>();
    return true;
}

// Applies Device1 properties to a record.
void apply_device_props(BleDevice& d, const Props& props) {
    // A property missing from props keeps its earlier value, so the partial maps of
    // PropertiesChanged can be merged into a record that was filled from a full one.
    std::string s;
    if (take(props, "Address", s)) d.address = s;
    if (take(props, "Name", s)) d.name = s;
    std::int16_t rssi = 0;
    if (take(props, "RSSI", rssi)) d.rssi = rssi;
    std::map<std::uint16_t, sdbus::Variant> md;
    if (take(props, "ManufacturerData", md)) {
        // The map replaces the earlier entries as a whole; an entry whose value is not a byte
        // array is skipped.
        d.manufacturer_data.clear();
        for (const auto& [id, v] : md)
            if (v.containsValueOfType<std::vector<std::uint8_t>>())
                d.manufacturer_data.emplace_back(id, v.get<Bytes>());
    }
}

}  // namespace

std::string BleDevice::text() const { return name ? address + ": " + *name : address; }

std::string GattChar::text() const { return uuid + " (" + path + ")"; }

// The flags read and notify give ['read', 'notify'], and an empty list gives [].
std::string GattChar::flags_text() const {
    std::string out = "[";
    for (std::size_t i = 0; i < flags.size(); ++i) out += (i ? ", '" : "'") + flags[i] + "'";
    return out + "]";
}

// Evens out letter case and nothing else: "aa:bb" and "AA:BB" become equal, but "AA-BB" stays
// different. Both sides of a comparison have to go through it.
std::string ble_address_norm(const std::string& address) {
    std::string s = address;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Members are destroyed in reverse order of declaration, so conn must stay first: the proxies and
// slots below it are built on it and have to go before it.
struct BluezCentral::Impl {
    std::unique_ptr<sdbus::IConnection> conn;
    std::unique_ptr<sdbus::IProxy> root;  // "/" with the object manager
    std::string adapter;
    // discovery
    DeviceHandler on_device;
    std::map<std::string, BleDevice> devices;  // by object path
    std::vector<sdbus::Slot> discovery_slots;
    // GATT
    std::vector<sdbus::Slot> slots;

    // The reference stays valid while other proxies are added, since std::map does not move its
    // elements; connect() relies on this when it keeps one across poll().
    sdbus::IProxy& proxy(const std::string& path) {
        // proxies are cheap here: no thread, no match until a signal is registered
        auto it = proxies.find(path);
        if (it == proxies.end()) it = proxies.emplace(path, sdbus::createProxy(*conn, BLUEZ, path)).first;
        return *it->second;
    }
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies;

    // Asks BlueZ for a new snapshot on each call, so the result is current but costs a full round
    // trip.
    Objects managed_objects() {
        Objects objects;
        try {
            root->callMethod("GetManagedObjects")
                .onInterface(OBJECT_MANAGER)
                .withTimeout(usec(CALL_TIMEOUT_MS))
                .storeResultsTo(objects);
        } catch (const sdbus::Error& e) {
            rethrow(e, "BlueZ (org.bluez) is not reachable on the system bus");
        }
        return objects;
    }

    // Takes the first adapter in path order, so hci0 comes before hci1, and remembers it for the
    // life of this object.
    const std::string& adapter_path() {
        if (!adapter.empty()) return adapter;
        for (const auto& [path, ifaces] : managed_objects())
            if (ifaces.count(ADAPTER)) {
                // Copied into the member before returning, because path belongs to a temporary map
                // that ends with the loop.
                adapter = path;
                return adapter;
            }
        throw ConnectionError("no Bluetooth adapter: BlueZ lists no org.bluez.Adapter1");
    }

    // PropertiesChanged from org.bluez on the objects `paths` selects
    // ("path='...'" or "path_namespace='...'"); a signal that does not decode
    // is ignored.
    using ChangeHandler = std::function<void(const std::string& path, const std::string& iface, const Props& changed)>;
    sdbus::Slot watch_properties(const std::string& paths, ChangeHandler handler) {
        return conn->addMatch(
            "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'," +
                paths,
            [handler = std::move(handler)](sdbus::Message& msg) {
                // Covers the handler as well as the decoding, so an exception thrown by a callback
                // is printed at debug level and does not leave the D-Bus dispatch.
                try {
                    std::string iface;
                    Props changed;
                    msg >> iface >> changed;
                    handler(msg.getPath(), iface, changed);
                } catch (const std::exception& e) {
                    print_debug("BLE: PropertiesChanged ignored:", e.what());
                }
            });
    }

    // Merges props into the record for the path, then reports the merged record rather than the
    // change alone. A new path is reported whatever changed, a known one only if report is set. A
    // record without an address yet is stored but not reported.
    void seen(const std::string& path, const Props& props, bool report) {
        auto [it, fresh] = devices.try_emplace(path);
        it->second.path = path;
        apply_device_props(it->second, props);
        if ((report || fresh) && on_device && !it->second.address.empty()) on_device(it->second);
    }
};

BluezCentral::BluezCentral() : impl_(std::make_unique<Impl>()) {
    try {
        impl_->conn = sdbus::createSystemBusConnection();
        impl_->root = sdbus::createProxy(*impl_->conn, BLUEZ, "/");
    } catch (const sdbus::Error& e) {
        rethrow(e, "cannot connect to the system D-Bus");
    }
}

// The subscriptions go first, while the Impl that the discovery handlers hold by reference is
// still whole.
BluezCentral::~BluezCentral() {
    impl_->discovery_slots.clear();
    impl_->slots.clear();
}

void BluezCentral::poll(double wait_ms, int wake_fd) {
    auto& c = *impl_->conn;
    try {
        // Messages that arrived during an earlier synchronous call may already sit in the
        // library's queue, where they no longer make the descriptor readable. They are handled
        // before sleeping, or ::poll could wait with work pending.
        while (c.processPendingRequest()) {}
        if (wait_ms > 0) {
            const auto pd = c.getEventLoopPollData();
            // One call sleeps at most 100 ms, whatever wait_ms asks, so callers loop against their
            // own deadline. wake_fd only ends the sleep; it is not read here, and its owner has to
            // drain it. The result of ::poll is not needed, as the queue is processed after a
            // timeout too.
            pollfd p[2]{{pd.fd, pd.events, 0}, {wake_fd, POLLIN, 0}};
            ::poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min(wait_ms, 100.0)));
            while (c.processPendingRequest()) {}
        }
    } catch (const sdbus::Error& e) {
        rethrow(e, "D-Bus");
    }
}

void BluezCentral::start_discovery(DeviceHandler on_device) {
    Impl& m = *impl_;
    m.on_device = std::move(on_device);
    const std::string adapter = m.adapter_path();
    // Both subscriptions are made before the snapshot below is taken, so a device that appears in
    // between is not missed. Their signals wait for the next poll() and are then merged into the
    // records from the snapshot.
    m.discovery_slots.push_back(m.conn->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        [&m](sdbus::Message& msg) {
            try {
                sdbus::ObjectPath path;
                Interfaces ifaces;
                msg >> path >> ifaces;
                const auto it = ifaces.find(DEVICE);
                // The added slash keeps one adapter from matching another whose name it begins, as
                // hci1 would match hci10.
                if (it != ifaces.end() && path.starts_with(m.adapter + "/")) m.seen(path, it->second, true);
            } catch (const std::exception& e) {
                print_debug("BLE: InterfacesAdded ignored:", e.what());
            }
        }));
    m.discovery_slots.push_back(m.watch_properties(
        "path_namespace='" + adapter + "'",
        [&m](const std::string& path, const std::string& iface, const Props& changed) {
            if (iface != DEVICE) return;
            // Only these properties count as a sign of an advertisement. Other changes, such as
            // Connected, are merged into a known record without a report.
            const bool advert = changed.count("RSSI") || changed.count("ManufacturerData") || changed.count("Name");
            m.seen(path, changed, advert);
        }));
    // what BlueZ already knows is kept, and reported when it advertises again
    for (const auto& [path, ifaces] : m.managed_objects()) {
        const auto it = ifaces.find(DEVICE);
        if (it == ifaces.end()) continue;
        // Stored directly instead of through seen(), so on_device is not called, and the path no
        // longer counts as new when a signal for it arrives.
        BleDevice& d = m.devices[path];
        d.path = path;
        apply_device_props(d, it->second);
    }
    auto& ad = m.proxy(adapter);
    try {
        // DuplicateData asks BlueZ to signal repeated advertisements too, which is what brings
        // devices it already knows back to the handler. The filter is set before StartDiscovery so
        // that it holds from the beginning.
        Props filter{{"Transport", sdbus::Variant(std::string("le"))}, {"DuplicateData", sdbus::Variant(true)}};
        ad.callMethod("SetDiscoveryFilter")
            .onInterface(ADAPTER)
            .withTimeout(usec(CALL_TIMEOUT_MS))
            .withArguments(filter);
        ad.callMethod("StartDiscovery").onInterface(ADAPTER).withTimeout(usec(CALL_TIMEOUT_MS));
    } catch (const sdbus::Error& e) {
        rethrow(e, "BLE discovery on " + adapter);
    }
}

void BluezCentral::stop_discovery() {
    Impl& m = *impl_;
    // Slots and handler are dropped before the call, so on_device is not run again even if
    // StopDiscovery fails. Callers pass handlers that refer to their own local variables and
    // depend on this.
    m.discovery_slots.clear();
    m.on_device = nullptr;
    if (m.adapter.empty()) return;
    try {
        m.proxy(m.adapter).callMethod("StopDiscovery").onInterface(ADAPTER).withTimeout(usec(CALL_TIMEOUT_MS));
    } catch (const sdbus::Error& e) {
        print_debug("BLE: StopDiscovery:", e.getMessage());
    }
}

// Searches what BlueZ has on record, under any adapter and without scanning. A hit therefore does
// not show that the device is in range now.
std::optional<BleDevice> BluezCentral::known_device(const std::string& address) {
    const std::string want = ble_address_norm(address);
    for (const auto& [path, ifaces] : impl_->managed_objects()) {
        const auto it = ifaces.find(DEVICE);
        if (it == ifaces.end()) continue;
        BleDevice d;
        d.path = path;
        apply_device_props(d, it->second);
        if (ble_address_norm(d.address) == want) return d;
    }
    return std::nullopt;
}

void BluezCentral::connect(const std::string& device_path, double timeout_ms) {
    // Connecting and resolving the services share this deadline: with 10000 ms, a Connect that
    // takes 7 s leaves 3 s for the services. The property is read before the time is compared, so
    // services that are already resolved pass even with no time left.
    const double deadline = time_now_ms() + timeout_ms;
    auto& dev = impl_->proxy(device_path);
    try {
        dev.callMethod("Connect").onInterface(DEVICE).withTimeout(usec(timeout_ms));
        // GATT objects exist once BlueZ has resolved the services
        while (!dev.getProperty("ServicesResolved").onInterface(DEVICE).get<bool>()) {
            if (time_now_ms() >= deadline)
                throw ConnectionError("services of " + device_path + " not resolved in time");
            check_interrupt();
            // Paces the loop and also dispatches signals that arrive in the meantime.
            poll(10);
        }
    } catch (const sdbus::Error& e) {
        rethrow(e, "Connect " + device_path);
    }
}

void BluezCentral::disconnect(const std::string& device_path, double timeout_ms) {
    // Dropped before the call, so a link closed on purpose is not reported to the watch_link
    // handler as lost. This also ends the subscriptions made by start_notify, for all devices used
    // through this object.
    impl_->slots.clear();
    try {
        impl_->proxy(device_path).callMethod("Disconnect").onInterface(DEVICE).withTimeout(usec(timeout_ms));
    } catch (const sdbus::Error& e) {
        rethrow(e, "Disconnect " + device_path);
    }
}

bool BluezCentral::is_connected(const std::string& device_path) {
    try {
        return impl_->proxy(device_path).getProperty("Connected").onInterface(DEVICE).get<bool>();
    } catch (const sdbus::Error&) {
        return false;  // gone from the bus: not connected
    }
}

// Reports changes, not the present state. The handler stays registered until disconnect() or the
// destructor, so a second call for the same device adds a second handler.
void BluezCentral::watch_link(const std::string& device_path, LinkHandler on_link) {
    impl_->slots.push_back(impl_->watch_properties(
        "path='" + device_path + "'",
        [on_link = std::move(on_link)](const std::string&, const std::string& iface, const Props& changed) {
            bool connected = false;
            if (iface == DEVICE && take(changed, "Connected", connected)) on_link(connected);
        }));
}

std::vector<GattChar> BluezCentral::characteristics(const std::string& device_path) {
    std::vector<GattChar> out;
    for (const auto& [path, ifaces] : impl_->managed_objects()) {
        const auto it = ifaces.find(CHARACTERISTIC);
        // Characteristic paths lie below the path of their device, and the slash keeps out a
        // device whose path merely begins with the same text.
        if (it == ifaces.end() || !path.starts_with(device_path + "/")) continue;
        GattChar c;
        c.path = path;
        take(it->second, "UUID", c.uuid);
        // Lowered so that callers can compare it directly with a lower-case UUID.
        c.uuid = lower(c.uuid);
        take(it->second, "Flags", c.flags);
        out.push_back(std::move(c));
    }
    return out;
}

// Null stands for a property that BlueZ does not offer, that has another type, or that could not
// be read, so an unknown MTU does not fail a connection.
std::optional<int> BluezCentral::mtu(const std::string& char_path) {
    try {
        const sdbus::Variant v = impl_->proxy(char_path).getProperty("MTU").onInterface(CHARACTERISTIC);
        if (v.containsValueOfType<std::uint16_t>()) return v.get<std::uint16_t>();
    } catch (const sdbus::Error&) {}
    return std::nullopt;
}

void BluezCentral::start_notify(const std::string& char_path, ValueHandler on_value) {
    // Subscribed before StartNotify is called, so the first value sent after it cannot be missed.
    // If the call fails, the subscription stays until the slots are cleared.
    impl_->slots.push_back(impl_->watch_properties(
        "path='" + char_path + "'",
        [on_value = std::move(on_value)](const std::string& path, const std::string& iface, const Props& changed) {
            Bytes value;
            if (iface == CHARACTERISTIC && take(changed, "Value", value)) on_value(path, value);
        }));
    try {
        impl_->proxy(char_path)
            .callMethod("StartNotify")
            .onInterface(CHARACTERISTIC)
            .withTimeout(usec(CALL_TIMEOUT_MS));
    } catch (const sdbus::Error& e) {
        rethrow(e, "StartNotify " + char_path);
    }
}

// Null means that no such descriptor is listed or that BlueZ refused the read; an empty value that
// was read is returned as such. connection_procedure tells the two apart and asks notifying() only
// for null.
std::optional<Bytes> BluezCentral::read_ccc(const std::string& char_path) {
    for (const auto& [path, ifaces] : impl_->managed_objects()) {
        const auto it = ifaces.find(DESCRIPTOR);
        if (it == ifaces.end() || !path.starts_with(char_path + "/")) continue;
        std::string uuid;
        take(it->second, "UUID", uuid);
        if (lower(uuid) != CCC_UUID) continue;
        try {
            Bytes value;
            impl_->proxy(path)
                .callMethod("ReadValue")
                .onInterface(DESCRIPTOR)
                .withTimeout(usec(CALL_TIMEOUT_MS))
                .withArguments(Props{})
                .storeResultsTo(value);
            return value;
        } catch (const sdbus::Error& e) {
            print_debug("BLE: descriptor 2902 of", char_path, "not readable:", e.getName());
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool BluezCentral::notifying(const std::string& char_path) {
    try {
        const sdbus::Variant v = impl_->proxy(char_path).getProperty("Notifying").onInterface(CHARACTERISTIC);
        // An error or a value of another type counts as not notifying, so the caller does not take
        // an unconfirmed subscription for a working one.
        return v.containsValueOfType<bool>() && v.get<bool>();
    } catch (const sdbus::Error&) {
        return false;
    }
}

void BluezCentral::write(const std::string& char_path, ByteView data, bool response, double timeout_ms) {
    // "request" is a write that the device acknowledges, "command" one without an answer, so with
    // response false a normal return does not prove that the data arrived.
    const Props options{{"type", sdbus::Variant(std::string(response ? "request" : "command"))}};
    try {
        impl_->proxy(char_path)
            .callMethod("WriteValue")
            .onInterface(CHARACTERISTIC)
            .withTimeout(usec(timeout_ms))
            .withArguments(Bytes(data.begin(), data.end()), options);
    } catch (const sdbus::Error& e) {
        rethrow(e, "WriteValue " + char_path);
    }
}

}  // namespace qzbp
