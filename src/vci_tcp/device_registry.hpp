// The process-wide map from device key to opened device, and the library's
// one-time set-up (log file, timer resolution, socket layer) on first use.
#pragma once

#include "device.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace varlo {

class DeviceRegistry {
public:
    // The low 16 bits of the type, plus the low 16 bits of the index shifted left by 16.
    static constexpr std::uint32_t Key(std::uint32_t type, std::uint32_t index) {
        return (type & 0xFFFFu) | ((index & 0xFFFFu) << 16);
    }

    // The registry; the first call sets the library up.
    static DeviceRegistry& Instance();

    // The holder keeps the device alive for the length of a call, even when
    // another thread closes it meanwhile.
    std::shared_ptr<Device> Find(std::uint32_t type, std::uint32_t index) const;
    // The device for this key, created when new; null only when creating it failed.
    std::shared_ptr<Device> Open(std::uint32_t type, std::uint32_t index);
    // Takes the device out of the registry and stops it; calls still running
    // on it finish on the closed device.
    bool Close(std::uint32_t type, std::uint32_t index);

    ~DeviceRegistry();
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

private:
    DeviceRegistry();
    mutable std::mutex lock_;
    std::map<std::uint32_t, std::shared_ptr<Device>> devices_;
};

}  // namespace varlo
