#include "device_registry.hpp"

#include "log_file.hpp"
#include "platform.hpp"

#include <cstdio>

namespace varlo {

DeviceRegistry& DeviceRegistry::Instance() {
    static DeviceRegistry registry;
    return registry;
}

DeviceRegistry::DeviceRegistry() {
    // Logging is on only when the host's working directory already holds the file.
    log().Open("Varlo.log", "r+");
    os::timer_resolution_begin();
    if (const int error = os::net_startup(); error != 0) {
        std::printf("WSAStartup failed, err=%d!\n", error);
        std::fflush(stdout);
    }
}

DeviceRegistry::~DeviceRegistry() {
    os::net_cleanup();
    os::timer_resolution_end();
    // Devices still open now belong to threads that may still run: they are
    // left alone (hosts close every device before unloading the library).
    for (auto& entry : devices_) static_cast<void>(new std::shared_ptr<Device>(std::move(entry.second)));
}

std::shared_ptr<Device> DeviceRegistry::Find(std::uint32_t type, std::uint32_t index) const {
    std::lock_guard hold(lock_);
    const auto it = devices_.find(Key(type, index));
    return it == devices_.end() ? nullptr : it->second;
}

std::shared_ptr<Device> DeviceRegistry::Open(std::uint32_t type, std::uint32_t index) {
    const std::uint32_t key = Key(type, index);
    std::lock_guard hold(lock_);
    if (const auto it = devices_.find(key); it != devices_.end()) return it->second;
    auto device = std::make_shared<Device>(type, index);
    devices_.emplace(key, device);
    return device;
}

bool DeviceRegistry::Close(std::uint32_t type, std::uint32_t index) {
    std::shared_ptr<Device> closing;
    {
        std::lock_guard hold(lock_);
        const auto it = devices_.find(Key(type, index));
        if (it == devices_.end()) return false;
        closing = std::move(it->second);
        devices_.erase(it);
    }
    // Outside the registry lock: stopping waits for the service's threads.
    closing->Close();
    return true;
}

}  // namespace varlo
