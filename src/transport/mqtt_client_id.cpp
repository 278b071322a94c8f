#include "transport/mqtt_client_id.hpp"

#include <unistd.h>

#include <random>

#include <fmt/format.h>

#include "toolkit/release_version.hpp"

namespace qzbp {

std::string mqtt_default_client_id() { return "qzbpcmd@" + std::string(QZBP_RELEASE_VERSION); }

std::optional<std::string> mqtt_run_client_id(const std::optional<std::string>& cid) {
    if (!cid || *cid != mqtt_default_client_id()) return cid;
    // The process id tells runs on one machine apart; the random part tells
    // machines (and a reused process id) apart.
    static const std::string suffix = [] {
        std::random_device rd;
        return fmt::format("-{}-{:08x}", static_cast<long>(::getpid()), rd());
    }();
    return *cid + suffix;
}

}  // namespace qzbp
