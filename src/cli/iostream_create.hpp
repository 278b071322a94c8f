#pragma once
// The transport stream to the prepared device: the --interface_preferred
// transport first, then the others in TRANS_INTERFACE order; the first whose
// key member the options hold is opened.
#include <memory>

#include "toolkit/data_object.hpp"
#include "transport/iostream.hpp"

namespace qzbp {

// Fills `used` with the parameters it used. Without a MAC in the options:
// QzbpCmdServerNotFound "not found (mac None)". Any other failure (no
// transport member, a stream that does not open, a transport this build
// lacks): QzbpCmdOpenError with the text of `used` and the reason.
std::unique_ptr<Iostream> iostream_create(const DataObject& args, DataObject& used);

// Serial write time-out in milliseconds: one frame of `mfu` bytes at
// `baudrate` plus 500 ms.
double serial_write_timeout_ms(double mfu, double baudrate);

}  // namespace qzbp
