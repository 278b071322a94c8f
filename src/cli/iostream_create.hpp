#pragma once
// The transport stream to the prepared device: the --interface_preferred
// transport first, then the others in TRANS_INTERFACE order; the first whose
// key member the options hold is read (discovery/device_entry.hpp) and
// opened through iostream_gen, its module loaded first when it has one.
#include <memory>

#include "toolkit/data_object.hpp"
#include "transport/iostream.hpp"

namespace qzbp {

// Fills `used` with the parameters it used. Without a MAC in the options:
// QzbpCmdServerNotFound "not found (mac None)". Any other failure (no
// transport member, a stream that does not open, a transport module that is
// missing): QzbpCmdOpenError with the text of `used` and the reason.
std::unique_ptr<Iostream> iostream_create(const DataObject& args, DataObject& used);

}  // namespace qzbp
