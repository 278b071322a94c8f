#pragma once
// BleScannerIter: scans the air for BLE devices for a fixed time on a thread
// of its own and hands out the devices found, each once, in the order found.
//
//   BleScannerIter scan(3, {"dev", "mod"});
//   while (auto d = scan.next()) use(*d);   // ends when the scan has ended
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/bluez_central.hpp"

namespace qzbp {

class BleScannerIter {
public:
    // `name_pattern`: name fragments compared in lower case (empty ones are
    // dropped); with none every device is listed, with some only devices
    // whose advertised name contains one of them (devices without a name
    // never match). The scan starts at once.
    BleScannerIter(double timeout_s, std::vector<std::string> name_pattern = {});
    ~BleScannerIter();
    BleScannerIter(const BleScannerIter&) = delete;
    BleScannerIter& operator=(const BleScannerIter&) = delete;

    // The next device found; waits (checking every 10 ms) while the scan
    // runs; null once the scan has ended and every device was handed out.
    std::optional<BleDevice> next();
    // Devices found so far.
    std::vector<BleDevice> devices() const;
    // Whether the scan thread has ended; a failure of the scan (no bus, no
    // adapter) is printed at error level and ends it.
    bool finished() const;
    // Whether the discovery started (the bus and an adapter answered).
    bool started() const;
    // Waits until the discovery started or the scan ended, at most `timeout_ms`;
    // true when it started.
    bool wait_started(double timeout_ms);
    // Why the scan could not look, once it ended without starting.
    std::optional<std::string> failure() const;

    struct State;

private:
    std::shared_ptr<State> st_;
    std::size_t pos_ = 0;
};

// Splits "dev;mod" at ";" into fragments, dropping empty ones.
std::vector<std::string> ble_name_patterns(const std::string& text, char sep = ';');

}  // namespace qzbp
