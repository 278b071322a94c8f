// UDP multicast: the device's Ovis tunnel on a multicast group, one scan
// thread per local IPv4 address.
#include "discovery/device_entry.hpp"
#include "discovery/qzbp_manager.hpp"
#include "discovery/scan_itf.hpp"
#include "discovery/scanners.hpp"
#include "toolkit/errors.hpp"
#include "transport/udp_iostream.hpp"

namespace qzbp {

namespace {

// Time-out of one read of a device's stream.
constexpr double UDP_RX_TIMEOUT_MS = 100;

// Registers one scan record per local address. The opener captures address, group and port by
// value, so it depends neither on the loop variable nor on later changes to the manager's fields.
void scan(QzbpManager& mgr) {
    for (const auto& addr : mgr.system().local_ipv4()) {
        auto si = std::make_shared<ScanInfo>();
        si->itf = make_udpm_itf(mgr.maddr, mgr.udp_port, addr);
        mgr.scan_thread_init(
            si, [addr, group = mgr.maddr, port = mgr.udp_port](ScanInfoMgr&, ScanItf&) -> std::unique_ptr<Iostream> {
                // The test sits in the opener, not in the loop, so the loop still goes on to
                // register the remaining addresses.
                if (!addr) throw ValueError("the interface has no IPv4 address");
                return std::make_unique<UdpIostream>(group, port, 0, *addr);
            });
    }
}

}  // namespace

// The descriptor is built on the first call and shared afterwards. It lists no discover options
// because scan takes group and port from the manager, and the empty module marks the code as built
// in.
const TransportDesc& UdpmEntry::desc() {
    static const TransportDesc d{.name = NAME,
                                 .itf_kind = "UdpmItf",
                                 .key = "maddr",
                                 .trans_members = {"maddr", "port", "localaddr"},
                                 .discover_options = {},
                                 .discover_help = "搜索设备（基于 UDP 组播通信）",
                                 .module = {},
                                 .label = "UDP multicast",
                                 .scan_rank = 1,
                                 .scan = scan};
    return d;
}

UdpmEntry UdpmEntry::read(const DataObject& args) {
    return {.maddr = args.get_str("maddr"),
            .port = args.get_int("port", 8889),
            .localaddr = args.get_str("localaddr", "0.0.0.0")};
}

// The time-out goes into used as the integer 100 but into the returned record as the double 100.0.
DataObject UdpmEntry::stream_record(DataObject& used) const {
    used.set_item("host", maddr);
    used.set_item("port", port);
    used.set_item("local_host", localaddr);
    used.set_item("timeout_ms", static_cast<std::int64_t>(UDP_RX_TIMEOUT_MS));
    return DataObject{{"proto", "udp"},
                      {"host", maddr},
                      {"port", port},
                      {"local_host", localaddr},
                      {"timeout_ms", UDP_RX_TIMEOUT_MS}};
}

// Without a local address the localaddr field stays unset, and the detail text reads None.
std::shared_ptr<ScanItf> make_udpm_itf(const std::string& maddr, int port,
                                       const std::optional<std::string>& localaddr) {
    auto itf = std::make_shared<ScanItf>(std::string(UdpmEntry::desc().itf_kind),
                                         DataObject::Names{"maddr", "port", "localaddr"},
                                         std::vector<std::pair<std::string, std::string>>{
                                             {"maddr", "maddr"}, {"port", "port"}, {"localaddr", "localaddr"}});
    itf->fields.set("maddr", maddr);
    itf->fields.set("port", port);
    if (localaddr) itf->fields.set("localaddr", *localaddr);
    itf->detail = localaddr.value_or("None");
    return itf;
}

}  // namespace qzbp
