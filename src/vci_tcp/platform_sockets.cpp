// The portable parts of the socket layer, on the steps each platform supplies.
#include "platform_sockets.hpp"

namespace varlo::os {

// `address` is left untouched on failure. inet_pton() already yields network byte order, so the
// value goes into a socket address without conversion.
bool parse_ipv4(const char* text, std::uint32_t& address) {
    in_addr a{};
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
    address = a.s_addr;
    return true;
}

bool connect(Handle h, std::uint32_t address, std::uint16_t port, const std::function<bool()>& cancelled) {
    const sockaddr_in sa = detail::ipv4_socket_address(address, port);
    if (!cancelled) return detail::connect_blocking(h, sa);
    // Non-waiting connect, waited for in slices so that a stop is noticed.
    detail::set_nonblocking(h, true);
    int error = detail::connect_start(h, sa);
    if (error == detail::in_progress_error()) {
        error = detail::timed_out_error();
        std::vector<Handle> ready;
        for (;;) {
            if (cancelled()) {
                error = detail::cancelled_error();
                break;
            }
            // A result of 0 means the 100 ms slice ran out, and the loop asks `cancelled` again.
            const int n = poll_writable({&h, 1}, ready, 100);
            if (n < 0) {
                error = last_error();
                break;
            }
            if (n > 0) {
                error = detail::pending_connect_error(h);
                break;
            }
        }
    }
    // Waiting mode comes back on every outcome, because later calls expect it. The error is set
    // after this step, which could itself overwrite the last error.
    detail::set_nonblocking(h, false);
    detail::set_last_error(error);
    return error == 0;
}

bool bind_any(Handle h, std::uint16_t port) { return bind_to(h, htonl(INADDR_ANY), port); }

bool bind_to(Handle h, std::uint32_t address, std::uint16_t port) {
    // Must come before the bind, which is when the system looks at the address-reuse option.
    detail::prepare_bind(h);
    return detail::bind_address(h, detail::ipv4_socket_address(address, port));
}

}  // namespace varlo::os
