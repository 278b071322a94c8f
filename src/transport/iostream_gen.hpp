#pragma once
// iostream_gen: builds a transport stream from a record of settings
// ("proto", "host", "port", "local_host", "local_port", "timeout_ms",
// "baudrate", "write_timeout_ms", "ble_address").
#include <functional>
#include <memory>
#include <string>

#include "toolkit/data_object.hpp"
#include "transport/iostream.hpp"

namespace qzbp {

// Throws Error for a missing required entry or an unknown kind; "mqtt" and
// "ble" fail with a clear message until those streams are built in.
std::unique_ptr<Iostream> iostream_gen(const DataObject& config);

// Stream kinds built in higher layers (the cloud stream, "tesk") register a
// maker for their "proto" here; iostream_gen passes them the whole record.
using IostreamMaker = std::function<std::unique_ptr<Iostream>(const DataObject& config)>;
bool iostream_gen_register(const std::string& proto, IostreamMaker maker);

}  // namespace qzbp
