/*
 * Plays the part of the BlueZ daemon on a D-Bus system bus, with simulated devices behind its
 * Bluetooth modules. One thread does everything: run() repeats step(), which answers bus calls,
 * advertises modules, and moves device output out as notifications. A client starts discovery,
 * which puts the modules on the bus, then calls Connect, which creates the GATT objects, then
 * StartNotify. Its writes go to the module's SimOvisHub, whose answers wait in a SimSchedule until
 * step() finds them due. Handlers and step() share the Module flags without locks, which holds
 * only while both stay on that thread.
 */
#include "bluez/fake_bluez.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "sim_ovis.hpp"
#include "sim_server.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/time.hpp"
#include "ble/bluez_names.hpp"
#include "ble/ble_tp_client.hpp"

namespace qzbp::sim {

namespace {

using namespace bluez;
constexpr const char* ADAPTER_PATH = "/org/bluez/hci0";
constexpr const char* SERVICE_UUID = "0000ffd0-0000-1000-8000-00805f9b34fb";
// The names take the module's side: clients write to RCHAR and get notifications from TCHAR.
constexpr const char* RCHAR_UUID = MIREL_CHAR_READ_UUID;
constexpr const char* TCHAR_UUID = MIREL_CHAR_WRITE_UUID;

using Options = std::map<std::string, sdbus::Variant>;

// Thrown inside a method handler, this becomes the D-Bus error reply to the caller: "Failed"
// arrives as org.bluez.Error.Failed.
[[noreturn]] void bluez_error(const char* name, const std::string& text) {
    throw sdbus::Error(std::string("org.bluez.Error.") + name, text);
}

// Follows BlueZ's path scheme: "aa:bb:cc:dd:ee:ff" becomes /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF.
// The cast to unsigned char is needed because toupper is undefined for negative values.
std::string device_path(const std::string& address) {
    std::string p = std::string(ADAPTER_PATH) + "/dev_";
    for (const char c : address) p += c == ':' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return p;
}

}  // namespace

// Splits the text at commas: the address comes first, then settings as key=value or a bare key.
// Empty parts after the address are skipped; an unknown key is an error, so a typing mistake does
// not pass unnoticed.
FakeModule parse_fake_module(const std::string& text) {
    FakeModule m;
    std::size_t start = 0;
    bool first = true;
    // The <= lets empty text through once, so it reaches the length check and is refused. After
    // the last part, start is size + 1 and the loop ends.
    while (start <= text.size()) {
        const auto end = std::min(text.find(',', start), text.size());
        const std::string part = text.substr(start, end - start);
        start = end + 1;
        if (first) {
            // Only the length is checked. The constructor later cuts digit pairs out at fixed
            // positions, which relies on these 17 characters.
            if (part.size() != 17) throw ValueError("a module starts with its address (AA:BB:CC:DD:EE:FF): " + text);
            m.address = part;
            first = false;
            continue;
        }
        const auto eq = part.find('=');
        // Without '=', eq is npos and substr gives the whole part, so a bare "refuse" becomes the
        // key with an empty value.
        const std::string key = part.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : part.substr(eq + 1);
        if (key == "name") m.name = value;
        else if (key == "mfg") {
            const auto colon = value.find(':');
            // The colon must sit at index 4: "1234:AB01" gives the id 0x1234 and passes "AB01" to
            // hex_parse.
            if (colon != 4) throw ValueError("mfg=CCCC:HEX (company id in 4 hex digits): " + value);
            m.manufacturer = std::make_pair(static_cast<std::uint16_t>(std::stoul(value.substr(0, 4), nullptr, 16)),
                                            hex_parse(value.substr(5)));
        } else if (key == "ccc0") m.ccc_zero = true;
        else if (key == "refuse") m.refuse_connect = true;
        else if (key == "nochar") m.lack_char = true;
        else if (key == "nodevice") m.no_device = true;
        else if (key == "vanish") m.vanish_after_writes = std::stol(value);
        else if (key == "garbage") m.garbage_every = std::stol(value);
        else if (!key.empty()) throw ValueError("unknown module setting \"" + key + "\" in " + text);
    }
    return m;
}

// One module: its Device1 object, its GATT objects while connected, and the
// simulated device behind it.
struct Module {
    // The D-Bus handlers hold a raw pointer to their Module, so it must stay at one address while
    // its objects exist. Impl keeps each one in a unique_ptr for that reason.
    FakeModule cfg;
    std::string path;
    std::unique_ptr<sdbus::IObject> dev;
    std::unique_ptr<sdbus::IObject> service, rchar, tchar, ccc;
    SimOvisHub hub;
    SimSchedule sched;
    // Set at the first advertisement and not cleared afterwards: a module that disconnects or
    // vanishes keeps its Device1 object.
    bool exported = false;
    bool connected = false;
    bool notifying = false;
    std::int16_t rssi = -60;
    // Last notified and last written value. The property getters and ReadValue serve them, so they
    // must be set before a change is signalled.
    Bytes tvalue, rvalue;
    // Counted per connection, since connect() resets it; the notifications count runs on across
    // connections.
    long writes = 0;
    long notifications = 0;
    bool vanish = false;
};

struct FakeBluez::Impl {
    FakeBluezConfig cfg;
    // Declared before the objects on purpose: members are destroyed in reverse order, so every
    // exported object goes before the connection it uses.
    std::unique_ptr<sdbus::IConnection> conn;
    std::unique_ptr<sdbus::IObject> root, adapter;
    std::vector<std::unique_ptr<Module>> modules;
    bool discovering = false;
    double next_adv = 0;
    // The fixed seed gives the same number sequence in every run. Signal strengths and garbage
    // notifications both draw from it.
    std::mt19937 rng{12345};

    void export_adapter() {
        root = sdbus::createObject(*conn, "/");
        // The object manager at the root lets clients list the whole tree, and the
        // interfaces-added and interfaces-removed signals of the objects below depend on it.
        root->addObjectManager();
        root->finishRegistration();
        adapter = sdbus::createObject(*conn, ADAPTER_PATH);
        auto& a = *adapter;
        a.registerMethod("SetDiscoveryFilter").onInterface(ADAPTER).implementedAs([](const Options&) {});
        a.registerMethod("StartDiscovery").onInterface(ADAPTER).implementedAs([this] {
            if (discovering) bluez_error("InProgress", "Operation already in progress");
            // The flag changes before the signal, because the signal takes the property's value
            // from the getter. The other handlers keep the same order.
            discovering = true;
            // Makes the next step() advertise at once instead of waiting out the rest of an old
            // interval.
            next_adv = 0;
            adapter->emitPropertiesChangedSignal(ADAPTER, {"Discovering"});
        });
        a.registerMethod("StopDiscovery").onInterface(ADAPTER).implementedAs([this] {
            if (!discovering) bluez_error("Failed", "No discovery started");
            discovering = false;
            adapter->emitPropertiesChangedSignal(ADAPTER, {"Discovering"});
        });
        a.registerMethod("RemoveDevice").onInterface(ADAPTER).implementedAs([](const sdbus::ObjectPath&) {});
        a.registerProperty("Address").onInterface(ADAPTER).withGetter([] { return std::string("00:1A:7D:DA:71:13"); });
        a.registerProperty("Powered").onInterface(ADAPTER).withGetter([] { return true; });
        a.registerProperty("Discovering").onInterface(ADAPTER).withGetter([this] { return discovering; });
        a.finishRegistration();
    }

    // The module appears on the bus (first advertisement seen).
    void export_device(Module& m) {
        m.dev = sdbus::createObject(*conn, m.path);
        auto& d = *m.dev;
        Module* mp = &m;
        d.registerMethod("Connect").onInterface(DEVICE).implementedAs([this, mp] { connect(*mp); });
        d.registerMethod("Disconnect").onInterface(DEVICE).implementedAs([this, mp] { disconnect(*mp); });
        d.registerProperty("Address").onInterface(DEVICE).withGetter([mp] { return mp->cfg.address; });
        d.registerProperty("AddressType").onInterface(DEVICE).withGetter([] { return std::string("public"); });
        // A missing or empty name falls back to the address; the name is dereferenced only once it
        // is known to be non-empty.
        d.registerProperty("Alias").onInterface(DEVICE).withGetter(
            [mp] { return mp->cfg.name.value_or(std::string()).empty() ? mp->cfg.address : *mp->cfg.name; });
        // The property exists only for a module with a configured name, so a client must cope with
        // its absence.
        if (m.cfg.name) d.registerProperty("Name").onInterface(DEVICE).withGetter([mp] { return *mp->cfg.name; });
        d.registerProperty("RSSI").onInterface(DEVICE).withGetter([mp] { return mp->rssi; });
        d.registerProperty("ManufacturerData").onInterface(DEVICE).withGetter([mp] {
            std::map<std::uint16_t, sdbus::Variant> md;
            if (mp->cfg.manufacturer)
                md.emplace(mp->cfg.manufacturer->first, sdbus::Variant(mp->cfg.manufacturer->second));
            return md;
        });
        d.registerProperty("Connected").onInterface(DEVICE).withGetter([mp] { return mp->connected; });
        // The same flag as Connected, since connect() exports the complete GATT tree before
        // setting it.
        d.registerProperty("ServicesResolved").onInterface(DEVICE).withGetter([mp] { return mp->connected; });
        d.registerProperty("Paired").onInterface(DEVICE).withGetter([] { return false; });
        d.registerProperty("Adapter").onInterface(DEVICE).withGetter([] { return sdbus::ObjectPath(ADAPTER_PATH); });
        d.finishRegistration();
        d.emitInterfacesAddedSignal();
        m.exported = true;
    }

    // Builds the GATT tree from the service down and announces each object as it is finished. A
    // second Connect on a live connection succeeds without doing anything.
    void connect(Module& m) {
        if (m.cfg.refuse_connect) bluez_error("Failed", "le-connection-abort-by-local");
        if (m.connected) return;
        Module* mp = &m;
        const std::string spath = m.path + "/service0010";
        m.service = sdbus::createObject(*conn, spath);
        m.service->registerProperty("UUID").onInterface(SERVICE).withGetter([] { return std::string(SERVICE_UUID); });
        m.service->registerProperty("Primary").onInterface(SERVICE).withGetter([] { return true; });
        m.service->registerProperty("Device").onInterface(SERVICE).withGetter(
            [mp] { return sdbus::ObjectPath(mp->path); });
        m.service->finishRegistration();
        m.service->emitInterfacesAddedSignal();
        // With lack_char the service and the notifying characteristic still appear, but there is
        // nothing to write to.
        if (!m.cfg.lack_char) {
            m.rchar = sdbus::createObject(*conn, spath + "/char0011");
            auto& r = *m.rchar;
            r.registerMethod("WriteValue")
                .onInterface(CHARACTERISTIC)
                .implementedAs([this, mp](const std::vector<std::uint8_t>& value, const Options& options) {
                    write(*mp, value, options);
                });
            r.registerMethod("ReadValue").onInterface(CHARACTERISTIC).implementedAs([mp](const Options&) {
                return mp->rvalue;
            });
            r.registerProperty("UUID").onInterface(CHARACTERISTIC).withGetter([] { return std::string(RCHAR_UUID); });
            r.registerProperty("Service").onInterface(CHARACTERISTIC).withGetter([spath] {
                return sdbus::ObjectPath(spath);
            });
            r.registerProperty("Value").onInterface(CHARACTERISTIC).withGetter([mp] { return mp->rvalue; });
            r.registerProperty("Flags").onInterface(CHARACTERISTIC).withGetter([] {
                return std::vector<std::string>{"read", "write-without-response", "write"};
            });
            r.registerProperty("MTU").onInterface(CHARACTERISTIC).withGetter([this] {
                return static_cast<std::uint16_t>(cfg.mtu);
            });
            r.finishRegistration();
            r.emitInterfacesAddedSignal();
        }
        const std::string tpath = spath + "/char0013";
        m.tchar = sdbus::createObject(*conn, tpath);
        auto& t = *m.tchar;
        t.registerMethod("StartNotify").onInterface(CHARACTERISTIC).implementedAs([mp] {
            mp->notifying = true;
            mp->tchar->emitPropertiesChangedSignal(CHARACTERISTIC, {"Notifying"});
        });
        t.registerMethod("StopNotify").onInterface(CHARACTERISTIC).implementedAs([mp] {
            mp->notifying = false;
            mp->tchar->emitPropertiesChangedSignal(CHARACTERISTIC, {"Notifying"});
        });
        t.registerMethod("ReadValue").onInterface(CHARACTERISTIC).implementedAs([mp](const Options&) {
            return mp->tvalue;
        });
        t.registerProperty("UUID").onInterface(CHARACTERISTIC).withGetter([] { return std::string(TCHAR_UUID); });
        t.registerProperty("Service").onInterface(CHARACTERISTIC).withGetter([spath] {
            return sdbus::ObjectPath(spath);
        });
        t.registerProperty("Value").onInterface(CHARACTERISTIC).withGetter([mp] { return mp->tvalue; });
        t.registerProperty("Notifying").onInterface(CHARACTERISTIC).withGetter([mp] { return mp->notifying; });
        t.registerProperty("Flags").onInterface(CHARACTERISTIC).withGetter([] {
            return std::vector<std::string>{"notify"};
        });
        t.registerProperty("MTU").onInterface(CHARACTERISTIC).withGetter([this] {
            return static_cast<std::uint16_t>(cfg.mtu);
        });
        t.finishRegistration();
        t.emitInterfacesAddedSignal();
        m.ccc = sdbus::createObject(*conn, tpath + "/desc0015");
        auto& c = *m.ccc;
        // The two-byte descriptor value, low byte first: 1 0 while notifying, otherwise 0 0. With
        // ccc_zero it stays 0 0 although notifications do flow, so the client sees a subscription
        // that seems not to have taken.
        auto ccc_value = [mp]() -> Bytes {
            return {static_cast<std::uint8_t>(mp->notifying && !mp->cfg.ccc_zero ? 1 : 0), 0};
        };
        c.registerMethod("ReadValue").onInterface(DESCRIPTOR).implementedAs([ccc_value](const Options&) {
            return ccc_value();
        });
        c.registerProperty("UUID").onInterface(DESCRIPTOR).withGetter([] { return std::string(CCC_UUID); });
        c.registerProperty("Characteristic").onInterface(DESCRIPTOR).withGetter([tpath] {
            return sdbus::ObjectPath(tpath);
        });
        c.registerProperty("Value").onInterface(DESCRIPTOR).withGetter(ccc_value);
        c.finishRegistration();
        c.emitInterfacesAddedSignal();
        // Set only after all objects are out, so a client that sees ServicesResolved turn true
        // finds the tree complete.
        m.connected = true;
        m.writes = 0;
        m.dev->emitPropertiesChangedSignal(DEVICE, {"Connected", "ServicesResolved"});
        print_info("fake bluez:", m.cfg.address, "connected");
    }

    void disconnect(Module& m) {
        if (!m.connected) return;
        // Children go before their parents. Each object must announce its removal before it is
        // destroyed, and rchar may be null because of lack_char.
        for (auto* obj : {&m.ccc, &m.tchar, &m.rchar, &m.service}) {
            if (!*obj) continue;
            (*obj)->emitInterfacesRemovedSignal();
            obj->reset();
        }
        m.connected = false;
        // A subscription does not outlive the connection: after reconnecting, the client must call
        // StartNotify again.
        m.notifying = false;
        m.dev->emitPropertiesChangedSignal(DEVICE, {"Connected", "ServicesResolved"});
        print_info("fake bluez:", m.cfg.address, "disconnected");
    }

    // Checks the write as BlueZ would, then hands it to the simulated device. Answers are only
    // queued here; step() sends them later, so none goes out from inside the handler. A refused
    // write changes neither rvalue nor the count.
    void write(Module& m, const Bytes& value, const Options& options) {
        if (!m.connected) bluez_error("NotConnected", "Not connected");
        // A max_write of 0 means no limit.
        if (cfg.max_write && value.size() > cfg.max_write) bluez_error("InvalidValueLength", "Invalid Length");
        const auto type = options.find("type");
        // The type option may be missing; a value that is not a string is ignored like a missing
        // one.
        if (type != options.end() && type->second.containsValueOfType<std::string>()) {
            const std::string t = type->second.get<std::string>();
            if (t != "request" && t != "command" && t != "reliable")
                bluez_error("InvalidArguments", "Invalid type " + t);
        }
        // This holds up the only thread, so the write's reply and the traffic of all other modules
        // wait too.
        if (cfg.write_delay_ms > 0) sleep_ms(cfg.write_delay_ms);
        m.rvalue = value;
        ++m.writes;
        // With no_device the write succeeds but nothing ever answers, like a module whose device
        // is off.
        if (!m.cfg.no_device) {
            const double now = time_now_ms();
            for (auto& o : m.hub.on_bytes("ble", value))
                if (!m.sched.add("ble", std::move(o), now)) print_warn("fake bluez: output queue full, dropped");
        }
        // dropped from the main loop: an object is never removed inside its own handler
        if (m.cfg.vanish_after_writes && m.writes >= m.cfg.vanish_after_writes) m.vanish = true;
    }

    // One piece of the device's output, in notifications of at most `chunk` bytes.
    void notify(Module& m, ByteView bytes) {
        // Output that falls due while nobody is connected or subscribed is dropped, not kept for a
        // later subscriber.
        if (!m.connected || !m.notifying) return;
        ++m.notifications;
        // Counts pieces of output, not chunks: with garbage_every = 3, the third, sixth and ninth
        // pieces each get one random notification in front. The real data still follows whole.
        if (m.cfg.garbage_every && m.notifications % m.cfg.garbage_every == 0) {
            // The length runs from 1 to the smaller of chunk and 64: with a chunk of 20, 1 +
            // (0..19) gives 1 to 20 bytes.
            m.tvalue.resize(1 + rng() % std::min<std::size_t>(cfg.chunk, 64));
            for (auto& b : m.tvalue) b = static_cast<std::uint8_t>(rng());
            m.tchar->emitPropertiesChangedSignal(CHARACTERISTIC, {"Value"});
        }
        // With a chunk of 20, 45 bytes go out as 20, 20 and 5. The step is cfg.chunk, which the
        // constructor requires to be at least 1; with 0 this loop would not advance.
        for (std::size_t at = 0; at < bytes.size(); at += cfg.chunk) {
            if (!m.connected || !m.notifying) return;
            const std::size_t n = std::min(cfg.chunk, bytes.size() - at);
            m.tvalue.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
            m.tchar->emitPropertiesChangedSignal(CHARACTERISTIC, {"Value"});
        }
    }

    // The first round after discovery starts creates the Device1 objects; later rounds only change
    // RSSI, which is how a client sees that a known module is still in range.
    void advertise(double now) {
        if (!discovering || now < next_adv) return;
        next_adv = now + cfg.adv_interval_ms;
        for (auto& m : modules) {
            if (!m->exported) {
                export_device(*m);
                continue;
            }
            // The remainder is 0 to 29, so the value lies between -79 and -50.
            m->rssi = static_cast<std::int16_t>(-50 - static_cast<int>(rng() % 30));
            m->dev->emitPropertiesChangedSignal(DEVICE, {"RSSI"});
        }
    }

    // One turn of the loop: answer calls, sleep until bus traffic or the next due output, answer
    // again, then do the timed work. The wait is at most wait_ms, unless a scheduler returns more.
    void step(double wait_ms) {
        // Emptied before polling, because messages the library has already read into its queue
        // would not make the descriptor readable.
        while (conn->processPendingRequest()) {}
        const auto pd = conn->getEventLoopPollData();
        pollfd p{pd.fd, pd.events, 0};
        double wait = wait_ms;
        // Each module's scheduler takes the wait so far and returns the one to use, so the result
        // takes account of all modules.
        for (auto& m : modules) wait = m->sched.wait_ms(time_now_ms(), wait);
        ::poll(&p, 1, static_cast<int>(wait));
        while (conn->processPendingRequest()) {}
        const double now = time_now_ms();
        advertise(now);
        for (auto& m : modules) {
            // Handled before output is sent, so pieces that fall due in the same turn reach
            // notify() after the disconnect and are dropped, as with a real loss of link.
            if (m->vanish) {
                m->vanish = false;
                print_info("fake bluez:", m->cfg.address, "vanishes");
                disconnect(*m);
            }
            // tick() yields what the device sends on its own account, without a write. It joins
            // the same schedule as the answers.
            for (auto& [peer, o] : m->hub.tick(now))
                if (!m->sched.add(peer, std::move(o), now)) print_warn("fake bluez: output queue full, dropped");
            for (auto& [peer, bytes] : m->sched.take_due(now)) notify(*m, bytes);
        }
    }
};

// Takes the bus name and exports the adapter, but only prepares the modules: they appear on the
// bus once a client starts discovery.
FakeBluez::FakeBluez(FakeBluezConfig cfg) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.cfg = std::move(cfg);
    if (s.cfg.chunk == 0) throw ValueError("the notification chunk size must be at least 1");
    // Checks only that the variable is set, so that a plain start does not try to claim org.bluez
    // on the machine's own system bus.
    if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
        throw ValueError("DBUS_SYSTEM_BUS_ADDRESS is not set: the fake BlueZ serves only a private bus");
    try {
        s.conn = sdbus::createSystemBusConnection("org.bluez");
        s.export_adapter();
        int i = 0;
        for (const auto& mc : s.cfg.modules) {
            auto m = std::make_unique<Module>();
            m->cfg = mc;
            m->path = device_path(mc.address);
            // A fresh copy for each module, so the suffixes added below do not pile up from one
            // module to the next.
            SimConfig dc = s.cfg.device;
            // Gives each device its own MAC by adding the index to the last byte, which wraps:
            // 0xFF with index 1 becomes 0x00.
            dc.mac[5] = static_cast<std::uint8_t>(dc.mac[5] + i);
            // With two modules the serial numbers end in 0001 and 0002; a single module keeps the
            // configured one unchanged.
            if (s.cfg.modules.size() > 1) dc.sn += fmt::format("{:04d}", i + 1);
            // Each module gets its own directory named after the last three address bytes:
            // AA:BB:CC:DD:EE:FF adds "/DDEEFF". An empty root stays empty.
            if (!dc.root.empty())
                dc.root += "/" + mc.address.substr(9, 2) + mc.address.substr(12, 2) + mc.address.substr(15, 2);
            sim_hub_populate(m->hub, dc, 1);
            s.modules.push_back(std::move(m));
            ++i;
        }
    } catch (const sdbus::Error& e) {
        throw ConnectionError("fake bluez: " + e.getName() + " " + e.getMessage());
    }
}

// Defined here because destroying the unique_ptr needs the complete Impl type.
FakeBluez::~FakeBluez() = default;

// Runs until interrupted, or for run_ms if that is positive; an end of 0 stands for no deadline.
// The short wait passed to step() keeps both conditions checked often.
void FakeBluez::run(double run_ms) {
    const double end = run_ms > 0 ? time_now_ms() + run_ms : 0;
    while (!interrupt_requested() && (end == 0 || time_now_ms() < end)) {
        try {
            impl_->step(10);
        } catch (const sdbus::Error& e) {
            // A bus error costs only the rest of that step: it is reported and the loop goes on.
            print_warn("fake bluez:", e.getName(), e.getMessage());
        }
    }
}

}  // namespace qzbp::sim
