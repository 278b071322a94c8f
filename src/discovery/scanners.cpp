/*
 * Turns the discover options into scans: setup_scanners asks scan_enabled about each transport
 * name and runs the matching setup function. Serial, UDP and MQTT fill a ScanInfo and give the
 * manager a callback that opens the stream, so ports and sockets are opened by the callback, not
 * by the setup code. BLE has two levels: one scanner thread listens for modules and gives each
 * match a scan thread of its own. The cloud scan is handed to tesk_scan_start. The callbacks hold
 * copies of what they need, and the BLE scanner thread holds a reference that keeps the manager
 * alive.
 */
#include "discovery/scanners.hpp"

#include <fmt/format.h>

#include "discovery/qzbp_manager.hpp"
#include "discovery/scan_records.hpp"
#include "discovery/tesk_scanner.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/failure_guard.hpp"
#include "toolkit/time.hpp"
#include "transport/ble_scanner_iter.hpp"
#include "transport/mirel_iostream.hpp"
#include "transport/mqtt_iostream.hpp"
#include "transport/mqtt_client_id.hpp"
#include "transport/serial_iostream.hpp"
#include "transport/udp_iostream.hpp"

namespace qzbp {

namespace {

constexpr int BAUDRATE_DEFAULT = 115200;
constexpr double SERIAL_TIMEOUT_S = 0.5;

// A value that is not a string counts as not given, just as an empty string does, so callers have
// a single absent case to test.
std::optional<std::string> opt_text(const DataObject& args, std::string_view name) {
    const Value& v = args.attr(name);
    if (v.is_str() && !v.as_str().empty()) return v.as_str();
    return std::nullopt;
}

// Transports whose streams this build does not have yet: nothing is started
// and the user is told why.
void unavailable(std::string_view name, std::string_view option) {
    print_error(fmt::format("discover: the {} transport is not available in this build of qzbpcmd; "
                            "{} was given, no {} scan runs",
                            name, option, name));
}

void setup_serial(QzbpManager& mgr) {
    const int baud = static_cast<int>(mgr.args().get_int("baudrate", BAUDRATE_DEFAULT));
    for (const std::string& port : mgr.system().serial_ports()) {
        auto si = std::make_shared<ScanInfo>();
        // The interface record describes the port for the scan's results; the callback below opens
        // the port from its own copies.
        si->itf = make_com_itf(port, baud);
        // One port is taken to lead to one device, so its thread needs no more than one answer.
        si->max = 1;
        // port is captured by value because the loop variable refers into a temporary list that is
        // gone once the loop ends.
        mgr.scan_thread_init(si, [port, baud](ScanInfoMgr&, ScanItf&) -> std::unique_ptr<Iostream> {
            return std::make_unique<SerialIostream>(port, baud, SERIAL_TIMEOUT_S, SERIAL_TIMEOUT_S);
        });
    }
}

void setup_udpm(QzbpManager& mgr) {
    for (const auto& addr : mgr.system().local_ipv4()) {
        auto si = std::make_shared<ScanInfo>();
        si->itf = make_udpm_itf(mgr.maddr, mgr.udp_port, addr);
        // Group and port are copied out of the manager here, so the callback opens its socket
        // without reading the manager again.
        mgr.scan_thread_init(si, [addr, group = mgr.maddr, port = mgr.udp_port](
                                     ScanInfoMgr&, ScanItf&) -> std::unique_ptr<Iostream> {
            // An interface without an address still gets its ScanInfo and thread; the absence then
            // shows as an error of that one interface instead of a silently skipped entry.
            if (!addr) throw ValueError("the interface has no IPv4 address");
            return std::make_unique<UdpIostream>(group, port, 0, *addr);
        });
    }
}

// One thread for the broker. Its devices share one topic pair, so the thread
// records as many as answer (the scan's --max still applies).
void setup_mqtt(QzbpManager& mgr) {
    const DataObject& args = mgr.args();
    const auto url = opt_text(args, "mqtt_url");
    // The broker URL is what switches this scan on; without it the other MQTT options have no
    // effect.
    if (!url) return;
    const auto text = [&](std::string_view name, std::string_view fallback) {
        return opt_text(args, name).value_or(std::string(fallback));
    };
    auto si = std::make_shared<ScanInfo>();
    si->itf = make_mqtt_itf(*url, text("mqtt_cid", ""), static_cast<int>(args.get_int("mqtt_qos", 0)),
                            text("mqtt_sub", "qzbps_client"), text("mqtt_pub", "qzbps_server"),
                            opt_text(args, "mqtt_user"));
    mgr.scan_thread_init(
        si,
        [](ScanInfoMgr&, ScanItf& itf) -> std::unique_ptr<Iostream> {
            const DataObject& f = itf.fields;
            // Unlike opt_text this keeps empty strings: a client id left at its fallback reaches
            // mqtt_run_client_id as "", while a field that holds no string is passed on as absent.
            const auto field = [&](const char* name) -> std::optional<std::string> {
                const Value& v = f.attr(name);
                if (v.is_str()) return v.as_str();
                return std::nullopt;
            };
            return std::make_unique<MqttIostream>(mqtt_params_from(mqtt_conn_params_gen(
                f.get_str("url"), field("user"), mqtt_run_client_id(field("cid")), field("sub"), field("pub"),
                static_cast<int>(f.get_int("qos", 0)))));
        },
        [](ScanInfoMgr&, ScanItf&, Iostream& stream) { stream.close(); });
}

// Time limit given to the scan thread of one module. As modules are probed one after another,
// three silent modules can take about 30 s of the scan.
constexpr double BLE_MODULE_TIME_MS = 10000;
// Pause between the start of the BLE scan and the first request for a device.
constexpr double BLE_SCAN_SETTLE_MS = 1000;
// Pause after connecting, before the stream is handed to the scan thread for its first exchange.
constexpr double BLE_MODULE_SETTLE_MS = 500;
// Polling interval while waiting for a module's thread, so the next module starts up to 200 ms
// after the previous one has ended.
constexpr double BLE_WAIT_CHECK_MS = 200;

// One module found by the BLE scan: its own scan thread (at most one device,
// at most 10 s), which the BLE scanner waits for before the next module.
std::shared_ptr<ScanInfo> probe_ble_module(QzbpManager& mgr, const BleDevice& device) {
    auto si = std::make_shared<ScanInfo>();
    si->itf = make_ble_itf(device.display_name(), device.address);
    si->max = 1;
    auto on_init = [device](ScanInfoMgr&, ScanItf& itf) -> std::unique_ptr<Iostream> {
        auto stream = std::make_unique<MirelIostream>(device, MIREL_CHAR_READ_UUID, MIREL_CHAR_WRITE_UUID, false);
        // A constructed stream is not yet proof of a connection, so it is asked for here; throwing
        // makes the failure one of this module's thread and skips the settling pause.
        if (!stream->is_connected()) throw ConnectionError(fmt::format("'{}' connect fail !", device_text(itf.fields.get_str("name"))));
        sleep_ms(BLE_MODULE_SETTLE_MS);
        return stream;
    };
    auto on_uninit = [](ScanInfoMgr&, ScanItf&, Iostream& stream) { stream.close(); };
    // A result other than 0 means that no thread was started. The null return tells the scanner
    // so, because it would otherwise wait on a thread that does not exist.
    if (mgr.scan_thread_init(si, on_init, on_uninit, BLE_MODULE_TIME_MS) != 0) return nullptr;
    return si;
}

// The "Ble Scanner" thread: scans the air for the rest of the scan time and
// probes the modules whose names match, strictly one after another.
void ble_scanner_thread(QzbpManager& mgr, ScanInfo& self, const std::vector<std::string>& patterns) {
    except_wrapper([&] {
        ble_service_reset();
        // The scan takes seconds while the thread's time limit is in milliseconds: 5000 becomes 5.
        BleScannerIter scan(self.timeout_ms / 1000, patterns);
        // a scan that cannot start (no bus, no adapter) did not look
        if (scan.wait_started(self.timeout_ms)) {
            // Set as soon as the scan runs, so that hearing no module at all still counts as
            // having looked, unlike a scan that never started.
            self.looked = true;
        } else {
            self.failed("BLE scan: " + scan.failure().value_or("did not start in time"));
            return;
        }
        sleep_ms(BLE_SCAN_SETTLE_MS);
        // The loop ends when next() has no further device to give. Devices are taken only between
        // two probes, never during one.
        while (const auto device = scan.next()) {
            if (mgr.scan_full()) continue;  // the scan has what it asked for: just let the BLE scan end
            const auto si = probe_ble_module(mgr, *device);
            if (!si) continue;
            while (!si->thread->exited()) sleep_ms(BLE_WAIT_CHECK_MS);
        }
        print_info(fmt::format("Thread({}) completed", self.name));
    });
}

void setup_ble(QzbpManager& mgr) {
    const auto names = opt_text(mgr.args(), "ble_name");
    if (!names) return;
    auto si = std::make_shared<ScanInfo>();
    // This thread has no interface of its own and is named by a label; the interface records
    // belong to the modules, set in probe_ble_module.
    si->label = "Ble Scanner";
    // The shared pointer keeps the manager alive for as long as the callback exists, and the name
    // patterns are worked out once, before the thread runs.
    mgr.custom_scan_thread_init(si, [mgr = mgr.shared_from_this(), patterns = ble_name_patterns(*names)](
                                        ScanInfo& self) { ble_scanner_thread(*mgr, self, patterns); });
}

void setup_tesk(QzbpManager& mgr) {
    const auto url = opt_text(mgr.args(), "tesk_url");
    const auto user = opt_text(mgr.args(), "tesk_user");
    // Both the URL and the user are needed; with only one of them the cloud scan is left out
    // without a message.
    if (!url || !user) return;
    // credentials without a password fail the whole scan
    tesk_scan_start(mgr, make_tesk_itf(*url, *user, opt_text(mgr.args(), "tesk_proxy")));
}

}  // namespace

// Accepts the "only" option as a list or as comma-separated text. Names must match exactly: in
// "com, ble" the second item is " ble" with its space, which does not enable "ble".
bool scan_enabled(const DataObject& args, std::string_view name) {
    const Value& only = args.attr("only");
    if (only.is_list()) {
        if (only.as_list().empty()) return true;
        // Entries that are not strings match nothing, so a list holding only such entries disables
        // every transport, unlike an empty list.
        for (const Value& v : only.as_list())
            if (v.is_str() && v.as_str() == name) return true;
        return false;
    }
    if (only.is_str() && !only.as_str().empty()) {
        const std::string& text = only.as_str();
        std::size_t start = 0;
        while (start <= text.size()) {
            // The last item has no comma after it, so the end is capped at the text's length. For
            // "com,ble" the items are 0 to 3 and 4 to 7; start then becomes 8, past the length of
            // 7, and the loop ends.
            const auto end = std::min(text.find(',', start), text.size());
            if (std::string_view(text).substr(start, end - start) == name) return true;
            start = end + 1;
        }
        return false;
    }
    // Reached when the option is null, an empty string or of another type: no restriction was
    // given, so each transport is enabled.
    return true;
}

void setup_scanners(QzbpManager& mgr) {
    const DataObject& args = mgr.args();
    if (scan_enabled(args, "com")) setup_serial(mgr);
    if (scan_enabled(args, "udpm")) setup_udpm(mgr);
    if (scan_enabled(args, "mqtt")) setup_mqtt(mgr);
    if (scan_enabled(args, "ble")) setup_ble(mgr);
    if (scan_enabled(args, "tesk")) setup_tesk(mgr);
}

}  // namespace qzbp
