#pragma once
// The short device-protocol session with which discovery learns the system
// information of a device whose report brought none: the protocol-mode
// handshake of older servers, SYSINFO GET, and EXIT when the handshake had
// switched the device to frame mode.
#include <memory>
#include <optional>
#include <string>

#include "ovis/ovis_client.hpp"

namespace qzbp {

// The device's system information as JSON text, absent when it did not
// answer (or answered with a failure status) within `ack_timeout_ms` per
// attempt.
std::optional<std::string> probe_sysinfo(OvisClient& client, const std::shared_ptr<OvisDevice>& device,
                                         double ack_timeout_ms = 2000);

}  // namespace qzbp
