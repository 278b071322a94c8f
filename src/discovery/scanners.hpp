#pragma once
// The scanners of the transports (discovery/transports.hpp): each decides on
// which interfaces to look for devices and starts one scan thread per
// interface through the manager. They start in the order of their rank
// (serial, UDP multicast, MQTT, BLE, cloud); each runs only when its
// transport name is in the scan's "only" list (an empty list enables all).
#include <optional>
#include <string>
#include <string_view>

namespace qzbp {

class QzbpManager;
class DataObject;

void setup_scanners(QzbpManager& manager);

// Whether the discover options enable the transport `name` ("udpm", "com", ...).
bool scan_enabled(const DataObject& args, std::string_view name);

// A text option of the scan, when given and not empty.
std::optional<std::string> scan_option(const DataObject& args, std::string_view name);

}  // namespace qzbp
