// Compiled into every program that links the transport modules' code in
// (the `qzbp` target: tests, simulator, benchmarks): the transport table
// uses the linked modules instead of loading qzbpcmd-<name>.so files.
#include "discovery/transport_module.hpp"

extern "C" const qzbp::TransportModule* qzbp_module_mqtt();
extern "C" const qzbp::TransportModule* qzbp_module_ble();
extern "C" const qzbp::TransportModule* qzbp_module_tesk();

namespace {

[[maybe_unused]] const bool linked = [] {
    qzbp::transport_module_link("mqtt", *qzbp_module_mqtt());
    qzbp::transport_module_link("ble", *qzbp_module_ble());
    qzbp::transport_module_link("tesk", *qzbp_module_tesk());
    return true;
}();

}  // namespace
