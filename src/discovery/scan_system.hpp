#pragma once
// What the scanners look at on this computer: its local IPv4 addresses and
// its serial ports. A scan takes both through ScanSystem so that tests can
// point it at their own (a pty pair, no network interface at all).
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qzbp {

// Serial ports beyond the system's listing (ptys, ports the listing misses):
// a ":"-separated list of device paths in this environment variable.
inline constexpr const char* SERIAL_PORTS_ENV = "QZBP_SERIAL_PORTS";
// "0" in this environment variable leaves the system's own listing out, so
// that only the ports of QZBP_SERIAL_PORTS are scanned (tests, fixtures).
inline constexpr const char* SERIAL_SYSTEM_PORTS_ENV = "QZBP_SERIAL_SYSTEM_PORTS";

// One entry per network interface, in the order the system reports them: the
// address of its first IPv4 entry, absent when it has none. Interfaces whose
// address is 127.0.0.1 are left out.
std::vector<std::optional<std::string>> local_ipv4_addresses();

// The serial ports the system lists (/dev/ttyXXX of every tty class device
// backed by hardware other than the legacy platform UARTs), sorted by name,
// followed by the ports of QZBP_SERIAL_PORTS not already listed. With
// QZBP_SERIAL_SYSTEM_PORTS=0 only the latter.
std::vector<std::string> serial_port_list();

struct ScanSystem {
    std::function<std::vector<std::optional<std::string>>()> local_ipv4 = local_ipv4_addresses;
    std::function<std::vector<std::string>()> serial_ports = serial_port_list;
};

}  // namespace qzbp
