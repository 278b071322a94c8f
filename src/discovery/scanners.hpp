#pragma once
// The per-transport scanners: each decides on which interfaces to look for
// devices and starts one scan thread per interface through the manager.
// Order: serial, UDP multicast, MQTT, BLE, cloud; each runs only when its
// transport name is in the scan's "only" list (an empty list enables all).
#include <string_view>

namespace qzbp {

class QzbpManager;

void setup_scanners(QzbpManager& manager);

// Whether the discover options enable the transport `name` ("udpm", "com", ...).
class DataObject;
bool scan_enabled(const DataObject& args, std::string_view name);

}  // namespace qzbp
