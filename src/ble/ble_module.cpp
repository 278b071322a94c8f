// The BLE transport module (qzbpcmd-ble.so): BlueZ over D-Bus, the Mirel
// serial stream, the BLE scanner of discover and the listing of ble_scan.
#include <fmt/format.h>

#include "ble/ble_scanner_iter.hpp"
#include "ble/mirel_iostream.hpp"
#include "discovery/qzbp_manager.hpp"
#include "discovery/scan_itf.hpp"
#include "discovery/scan_records.hpp"
#include "discovery/scanners.hpp"
#include "discovery/transport_module.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/failure_guard.hpp"
#include "toolkit/print.hpp"
#include "toolkit/text.hpp"
#include "toolkit/time.hpp"
#include "transport/iostream_gen.hpp"

namespace qzbp {

namespace {

constexpr double BLE_MODULE_TIME_MS = 10000;
constexpr double BLE_SCAN_SETTLE_MS = 1000;
constexpr double BLE_MODULE_SETTLE_MS = 500;
constexpr double BLE_WAIT_CHECK_MS = 200;

// One module found by the BLE scan: its own scan thread (at most one device,
// at most 10 s), which the BLE scanner waits for before the next module.
std::shared_ptr<ScanInfo> probe_ble_module(QzbpManager& mgr, const BleDevice& device) {
    auto si = std::make_shared<ScanInfo>();
    si->itf = make_ble_itf(device.display_name(), device.address);
    si->max = 1;
    auto on_init = [device](ScanInfoMgr&, ScanItf& itf) -> std::unique_ptr<Iostream> {
        auto stream = std::make_unique<MirelIostream>(device, MIREL_CHAR_READ_UUID, MIREL_CHAR_WRITE_UUID, false);
        if (!stream->is_connected())
            throw ConnectionError(fmt::format("'{}' connect fail !", device_text(itf.fields.get_str("name"))));
        sleep_ms(BLE_MODULE_SETTLE_MS);
        return stream;
    };
    auto on_uninit = [](ScanInfoMgr&, ScanItf&, Iostream& stream) { stream.close(); };
    if (mgr.scan_thread_init(si, on_init, on_uninit, BLE_MODULE_TIME_MS) != 0) return nullptr;
    return si;
}

// The "Ble Scanner" thread: scans the air for the rest of the scan time and
// probes the modules whose names match, strictly one after another.
void ble_scanner_thread(QzbpManager& mgr, ScanInfo& self, const std::vector<std::string>& patterns) {
    except_wrapper([&] {
        ble_service_reset();
        BleScannerIter scan(self.timeout_ms / 1000, patterns);
        // a scan that cannot start (no bus, no adapter) did not look
        if (scan.wait_started(self.timeout_ms)) {
            self.looked = true;
        } else {
            self.failed("BLE scan: " + scan.failure().value_or("did not start in time"));
            return;
        }
        sleep_ms(BLE_SCAN_SETTLE_MS);
        while (const auto device = scan.next()) {
            if (mgr.scan_full()) continue;  // the scan has what it asked for: just let the BLE scan end
            const auto si = probe_ble_module(mgr, *device);
            if (!si) continue;
            while (!si->thread->exited()) sleep_ms(BLE_WAIT_CHECK_MS);
        }
        print_info(fmt::format("Thread({}) completed", self.name));
    });
}

void scan(QzbpManager& mgr, std::shared_ptr<ScanItf>) {
    const auto names = scan_option(mgr.args(), "ble_name");
    if (!names) return;
    auto si = std::make_shared<ScanInfo>();
    si->label = "Ble Scanner";
    mgr.custom_scan_thread_init(si, [mgr = mgr.shared_from_this(), patterns = ble_name_patterns(*names)](
                                        ScanInfo& self) { ble_scanner_thread(*mgr, self, patterns); });
}

std::vector<BleHeard> ble_list(double timeout_s, const std::vector<std::string>& patterns,
                               std::optional<std::string>& failure) {
    ble_service_reset();
    BleScannerIter scan(timeout_s, patterns);
    std::vector<BleHeard> heard;
    while (const auto d = scan.next()) {
        // the manufacturer text: the data of the first manufacturer-specific entry
        heard.push_back({d->display_name(), d->address,
                         d->manufacturer_data.empty() ? "" : hex_str(d->manufacturer_data.front().second)});
    }
    failure = scan.failure();
    return heard;
}

void register_streams() {
    iostream_gen_register("ble", [](const DataObject& config) -> std::unique_ptr<Iostream> {
        const Value& address = iostream_gen_required(config, "ble_address", "ble");
        return std::make_unique<MirelIostream>(address.is_str() ? address.as_str() : to_text(address));
    });
}

const TransportModule BLE_MODULE{.register_streams = register_streams, .scan = scan, .ble_list = ble_list};

}  // namespace

}  // namespace qzbp

extern "C" const qzbp::TransportModule* qzbp_module_ble() { return &qzbp::BLE_MODULE; }
