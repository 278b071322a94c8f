/*
 * Asks the operating system which network interfaces and serial ports there are to scan. Addresses
 * come from getifaddrs(), ports from /sys/class/tty plus a list in the environment. A failed
 * system lookup is not reported as an error; the result is just shorter or empty.
 */
#include "discovery/scan_system.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace qzbp {

std::vector<std::optional<std::string>> local_ipv4_addresses() {
    struct Entry {
        std::string name;
        std::optional<std::string> addr;
    };
    std::vector<Entry> entries;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name) continue;
        // getifaddrs() gives one entry per address, so an interface can turn up several times. It
        // keeps one Entry, holding its first IPv4 address, or none if it has no IPv4 address.
        auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == ifa->ifa_name; });
        if (it == entries.end()) {
            entries.push_back({ifa->ifa_name, std::nullopt});
            it = entries.end() - 1;
        }
        if (it->addr || !ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) it->addr = std::string(text);
    }
    ::freeifaddrs(list);
    std::vector<std::optional<std::string>> out;
    for (auto& e : entries)
        if (e.addr != "127.0.0.1") out.push_back(std::move(e.addr));
    return out;
}

std::vector<std::string> serial_port_list() {
    namespace fs = std::filesystem;
    std::vector<std::string> ports;
    std::error_code ec;
    const char* system = std::getenv(SERIAL_SYSTEM_PORTS_ENV);
    // Only the exact value "0" turns the system listing off; ports from the environment are added
    // either way.
    const bool listed = !(system && std::string_view(system) == "0");
    for (fs::directory_iterator it(listed ? "/sys/class/tty" : "", ec), end; listed && !ec && it != end;
         it.increment(ec)) {
        const fs::path dev = it->path() / "device";
        if (!fs::exists(dev, ec)) continue;  // virtual terminals, ptys
        // the legacy 8250 ports are listed whether a UART is fitted or not
        const fs::path subsystem = fs::read_symlink(dev / "subsystem", ec);
        if (!ec && subsystem.filename() == "platform") continue;
        ec.clear();
        ports.push_back("/dev/" + it->path().filename().string());
    }
    std::sort(ports.begin(), ports.end());
    if (const char* extra = std::getenv(SERIAL_PORTS_ENV)) {
        std::string list(extra);
        std::size_t start = 0;
        while (start <= list.size()) {
            // The last piece ends at the string's end: "/dev/a::/dev/b" gives "/dev/a", an empty
            // piece that is skipped, and "/dev/b".
            const auto end = std::min(list.find(':', start), list.size());
            std::string port = list.substr(start, end - start);
            if (!port.empty() && std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
            start = end + 1;
        }
    }
    return ports;
}

}  // namespace qzbp
