#pragma once
// The operations a transport module (MQTT, BLE, cloud) provides. The program
// loads a module on the first use of its transport: from QZBPCMD_MODULE_DIR
// alone when it is set, else from beside itself (a build tree) or from the
// installed module directory (lib/<arch>/qzbpcmd, found relative to the
// program's own directory): qzbpcmd-{module}.so, whose extern "C" entry qzbp_module_{module}() gives
// the module's operations. Programs that link a module's code in (tests, the
// simulator) hand it over with transport_module_link instead.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/transports.hpp"

namespace qzbp {

class QzbpManager;
class ScanItf;

// One advertising BLE module heard by a scan.
struct BleHeard {
    std::string name;  // the name shown
    std::string address;
    std::string manufacturer;  // hex text of the first manufacturer-specific data, or empty
};

struct TransportModule {
    // Registers the module's stream kinds with iostream_gen.
    void (*register_streams)() = nullptr;
    // Starts the scan of the transport on `itf` (null for the transports
    // whose scanner finds its own interfaces).
    void (*scan)(QzbpManager& manager, std::shared_ptr<ScanItf> itf) = nullptr;
    // BLE only: the modules heard within `timeout_s` whose names match one of
    // `patterns` (all without patterns); `failure` says why a scan did not start.
    std::vector<BleHeard> (*ble_list)(double timeout_s, const std::vector<std::string>& patterns,
                                      std::optional<std::string>& failure) = nullptr;
};

// Environment variable naming the directory the modules are loaded from
// instead of the program's own.
inline constexpr const char* MODULE_DIR_ENV = "QZBPCMD_MODULE_DIR";

// The file of a module: "qzbpcmd-mqtt.so" for "mqtt".
std::string transport_module_file(std::string_view module);

// The module of `desc` (which must have one), loaded on the first call; its
// stream kinds are then known to iostream_gen. Error naming the module and
// where it was looked for when it is missing or cannot be loaded.
const TransportModule& transport_module(const TransportDesc& desc);

// A module linked into the program: used instead of loading its file.
void transport_module_link(std::string_view module, const TransportModule& ops);

}  // namespace qzbp
