#pragma once
// The whole BLE road to one simulated device: the fake BlueZ on a private
// bus (FakeBluezBus), the module stream (MirelIostream), the Ovis client and
// the tunnel to the device behind the module. Shared by the BLE end-to-end
// test and its benchmark.
#include <memory>
#include <string>
#include <vector>

#include "../unit/transport/fake_bluez_bus.hpp"
#include "ovis/iostream_ovis.hpp"
#include "ovis/ovis_client.hpp"
#include "ble/mirel_iostream.hpp"

namespace qzbp::e2e {

class BleLink {
public:
    // Starts `bluez_path` with one module at `address` and `options`, and
    // opens the tunnel to its device (the Ovis client with `mtu`, `ovis_mfu`);
    // ok() tells whether the device answered.
    // `settings`: the module's further settings for qzbps-bluez ("vanish=30").
    BleLink(const std::string& bluez_path, const std::string& address, std::vector<std::string> options,
            std::size_t mtu, std::size_t ovis_mfu, const std::string& settings = "") {
        options.insert(options.begin(),
                       {"--module", address + ",name=BLE-E2E" + (settings.empty() ? "" : "," + settings)});
        bus_ = std::make_unique<testing::FakeBluezBus>(bluez_path, options);
        if (!bus_->ok()) return;
        ble_ = std::make_unique<MirelIostream>(address);
        if (!ble_->is_connected()) return;
        ovis_ = std::make_unique<OvisClient>(*ble_, mtu, ovis_mfu);
        for (int i = 0; i < 5 && !device_; ++i) device_ = ovis_->query(2000);
        if (device_) tunnel_ = std::make_unique<IostreamOvis>(*ovis_, device_);
    }
    ~BleLink() {
        tunnel_.reset();
        ovis_.reset();
        ble_.reset();
        bus_.reset();
    }
    BleLink(const BleLink&) = delete;
    BleLink& operator=(const BleLink&) = delete;

    bool ok() const { return tunnel_ != nullptr; }
    IostreamOvis& stream() { return *tunnel_; }
    MirelIostream& ble() { return *ble_; }

private:
    std::unique_ptr<testing::FakeBluezBus> bus_;
    std::unique_ptr<MirelIostream> ble_;
    std::unique_ptr<OvisClient> ovis_;
    std::shared_ptr<OvisDevice> device_;
    std::unique_ptr<IostreamOvis> tunnel_;
};

}  // namespace qzbp::e2e
