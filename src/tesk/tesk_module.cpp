// The cloud transport module (qzbpcmd-tesk.so): the platform client, its
// device streams and its scanner.
#include "discovery/transport_module.hpp"
#include "tesk/tesk_iostream.hpp"
#include "tesk/tesk_scanner.hpp"
#include "transport/iostream_gen.hpp"

namespace qzbp {

namespace {

// iostream_gen "tesk": "tesk_url", "tesk_user" ("user:password"),
// optional "tesk_proxy", and "tesk_devid" (the device's name or id).
void register_streams() {
    iostream_gen_register(
        "tesk", [](const DataObject& config) -> std::unique_ptr<Iostream> { return tesk_iostream_open(config); });
}

const TransportModule TESK_MODULE{.register_streams = register_streams, .scan = tesk_scan_start};

}  // namespace

}  // namespace qzbp

extern "C" const qzbp::TransportModule* qzbp_module_tesk() { return &qzbp::TESK_MODULE; }
