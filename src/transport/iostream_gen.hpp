#pragma once
// iostream_gen: builds a transport stream from a record of settings
// ("proto", "host", "port", "local_host", "local_port", "timeout_ms",
// "baudrate", "write_timeout_ms", "ble_address").
#include <memory>

#include "toolkit/data_object.hpp"
#include "transport/iostream.hpp"

namespace qzbp {

// Throws Error for a missing required entry or an unknown kind; "mqtt" and
// "ble" fail with a clear message until those streams are built in.
std::unique_ptr<Iostream> iostream_gen(const DataObject& config);

}  // namespace qzbp
