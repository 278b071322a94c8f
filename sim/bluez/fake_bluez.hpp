#pragma once
// FakeBluez: a stand-in for BlueZ on a private D-Bus, for tests and demos.
// It owns the name org.bluez and exposes one adapter and N advertising BLE
// modules through the objects, interfaces, properties and signals BlueZ uses
// (ObjectManager with InterfacesAdded/Removed, Adapter1, Device1,
// GattService1, GattCharacteristic1, GattDescriptor1, PropertiesChanged).
// Each module is bridged to one simulated device: bytes written to
// characteristic ffd1 reach the device, its output comes back as
// notifications on fff1 in pieces of `chunk` bytes.
//
// Nothing here touches the machine's bus or Bluetooth hardware: the bus is
// the one DBUS_SYSTEM_BUS_ADDRESS names (a test's own dbus-daemon).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_device.hpp"
#include "toolkit/bytes.hpp"

namespace qzbp::sim {

struct FakeModule {
    std::string address;              // "C0:00:00:00:00:01"
    std::optional<std::string> name;  // absent: advertises without a name
    std::optional<std::pair<std::uint16_t, Bytes>> manufacturer;
    bool ccc_zero = false;         // descriptor 2902 reads 0 after StartNotify
    bool refuse_connect = false;   // Connect fails
    bool lack_char = false;        // no ffd1 characteristic
    bool no_device = false;        // advertises, but nothing answers behind it
    long vanish_after_writes = 0;  // drops the link after this many writes (0: never)
    long garbage_every = 0;        // every k-th piece of output is preceded by a notification of garbage (0: never)
};

struct FakeBluezConfig {
    std::vector<FakeModule> modules;
    std::size_t chunk = 244;       // notification size (bytes)
    int mtu = 247;                 // the MTU property of the characteristics
    std::size_t max_write = 0;     // longest value WriteValue takes (0: any)
    double write_delay_ms = 0;     // every WriteValue takes this long
    double adv_interval_ms = 100;  // advertisement cadence while discovering
    SimConfig device;              // template of the simulated devices (MACs counted up per module)
};

// "C0:00:00:00:00:01,name=DEV-01,mfg=004c:0102,ccc0,refuse,nochar,nodevice,vanish=3,garbage=2"
FakeModule parse_fake_module(const std::string& text);

class FakeBluez {
public:
    explicit FakeBluez(FakeBluezConfig cfg);
    ~FakeBluez();
    // Serves until Ctrl-C or `run_ms` (when positive).
    void run(double run_ms = 0);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qzbp::sim
