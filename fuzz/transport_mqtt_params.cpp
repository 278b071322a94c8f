// The broker URL and credentials of a devices-file entry ("mqtt_url",
// "mqtt_user"): mqtt_conn_params_gen and mqtt_params_from either refuse them
// with ValueError or give parameters that hold together.
//
// Input: the URL, a zero byte, the user text (absent without the zero byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "toolkit/errors.hpp"
#include "mqtt/mqtt_iostream.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto zero = input.find('\0');
    const std::string url = input.substr(0, zero);
    std::optional<std::string> user;
    if (zero != std::string::npos) user = input.substr(zero + 1);
    try {
        const qzbp::MqttParams p =
            qzbp::mqtt_params_from(qzbp::mqtt_conn_params_gen(url, user, "cid", "sub", "pub", 0));
        check(!p.broker.empty() && p.port >= 1 && p.port <= 65535);
        check(url.compare(0, p.broker.size() + 1, p.broker + ":") == 0);
        check(p.user.has_value() == user.has_value());
        if (p.password) {
            // "user:password" as the front of the text, the password without a colon
            check(user->compare(0, p.user->size() + 1 + p.password->size(), *p.user + ":" + *p.password) == 0);
            check(p.password->find(':') == std::string::npos && !p.user->empty());
        } else if (user) {
            check(p.user->find(':') == std::string::npos);
        }
    } catch (const qzbp::ValueError&) {
        // refused with a reason
    }
    return 0;
}
