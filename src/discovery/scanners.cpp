#include "discovery/scanners.hpp"

#include <fmt/format.h>

#include "discovery/qzbp_manager.hpp"
#include "discovery/tesk_scanner.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "transport/serial_iostream.hpp"
#include "transport/udp_iostream.hpp"

namespace qzbp {

namespace {

constexpr int BAUDRATE_DEFAULT = 115200;
constexpr double SERIAL_TIMEOUT_S = 0.5;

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
        si->itf = make_com_itf(port, baud);
        si->max = 1;
        mgr.scan_thread_init(si, [port, baud](ScanInfoMgr&, ScanItf&) -> std::unique_ptr<Iostream> {
            return std::make_unique<SerialIostream>(port, baud, SERIAL_TIMEOUT_S, SERIAL_TIMEOUT_S);
        });
    }
}

void setup_udpm(QzbpManager& mgr) {
    for (const auto& addr : mgr.system().local_ipv4()) {
        auto si = std::make_shared<ScanInfo>();
        si->itf = make_udpm_itf(mgr.maddr, mgr.udp_port, addr);
        mgr.scan_thread_init(si, [addr, group = mgr.maddr, port = mgr.udp_port](
                                     ScanInfoMgr&, ScanItf&) -> std::unique_ptr<Iostream> {
            if (!addr) throw ValueError("the interface has no IPv4 address");
            return std::make_unique<UdpIostream>(group, port, 0, *addr);
        });
    }
}

void setup_mqtt(QzbpManager& mgr) {
    if (opt_text(mgr.args(), "mqtt_url")) unavailable("MQTT", "--mqtt_url");
}

void setup_ble(QzbpManager& mgr) {
    if (opt_text(mgr.args(), "ble_name")) unavailable("BLE", "--ble_name");
}

void setup_tesk(QzbpManager& mgr) {
    const auto url = opt_text(mgr.args(), "tesk_url");
    const auto user = opt_text(mgr.args(), "tesk_user");
    if (!url || !user) return;
    // credentials without a password fail the whole scan
    tesk_scan_start(mgr, make_tesk_itf(*url, *user, opt_text(mgr.args(), "tesk_proxy")));
}

}  // namespace

bool scan_enabled(const DataObject& args, std::string_view name) {
    const Value& only = args.attr("only");
    if (only.is_list()) {
        if (only.as_list().empty()) return true;
        for (const Value& v : only.as_list())
            if (v.is_str() && v.as_str() == name) return true;
        return false;
    }
    if (only.is_str() && !only.as_str().empty()) {
        const std::string& text = only.as_str();
        std::size_t start = 0;
        while (start <= text.size()) {
            const auto end = std::min(text.find(',', start), text.size());
            if (std::string_view(text).substr(start, end - start) == name) return true;
            start = end + 1;
        }
        return false;
    }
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
