/*
 * Wraps a socket handle with its address text and port, and logs most failures with the platform's
 * error code. An endpoint is opened first, then either connected, or bound and set listening so
 * that it can accept peers. Copies share the same handle and nothing closes it automatically, so
 * one holder must call Close().
 */
#include "socket_endpoint.hpp"

#include "log_file.hpp"

#include <cstdio>
#include <cstring>

namespace varlo {

namespace {
constexpr unsigned kKeepAliveIdleMs = 10000;
constexpr unsigned kKeepAliveIntervalMs = 1000;
constexpr unsigned kKeepAliveProbes = 10;
}  // namespace

// The reset forgets an earlier handle without closing it, so a used endpoint needs Close() first.
bool SocketEndpoint::Open() {
    *this = SocketEndpoint{};
    handle = os::tcp_open();
    return valid();
}

// A failure here is only logged; the connection stays in use.
void EnableKeepAlive(os::Handle h) {
    if (!os::keepalive_enable(h)) {
        VARLO_ERROR("TCP enable keep alive failed, err=%d!\n", os::last_error());
        return;
    }
    if (!os::keepalive_values(h, kKeepAliveIdleMs, kKeepAliveIntervalMs, kKeepAliveProbes)) {
        VARLO_ERROR("TCP set heartbeat failed, err=%d!\n", os::last_error());
        return;
    }
    // The time until a silent peer is given up: 1 s * 10 probes + 10 s idle = 20 s.
    VARLO_INFO("TCP set heartbeat %ds. \n",
               static_cast<int>(kKeepAliveIntervalMs / 1000 * kKeepAliveProbes + kKeepAliveIdleMs / 1000));
}

// The address is parsed from the stored copy, which holds at most 31 characters. On failure the
// handle stays open for the caller to close.
bool SocketEndpoint::Connect(const char* ip_text, std::uint16_t port_number, const std::function<bool()>& cancelled) {
    std::snprintf(ip, sizeof ip, "%s", ip_text);
    port = port_number;
    std::uint32_t address = 0;
    bool ok = false;
    int error = 0;
    if (!os::parse_ipv4(ip, address)) {
        error = os::invalid_argument_error();
    } else {
        ok = os::connect(handle, address, port, cancelled);
        if (!ok) error = os::last_error();
    }
    if (!ok) {
        VARLO_ERROR("TCP connect failed, err=%d!\n", error);
        return false;
    }
    EnableKeepAlive(handle);
    return true;
}

bool SocketEndpoint::Bind(std::uint16_t port_number) {
    if (!os::bind_any(handle, port_number)) {
        VARLO_ERROR("Socket bind failed, err=%d!\n", os::last_error());
        return false;
    }
    std::snprintf(ip, sizeof ip, "%s", "0.0.0.0");
    port = port_number;
    return true;
}

bool SocketEndpoint::Listen(int backlog) {
    if (!os::listen(handle, backlog)) {
        VARLO_ERROR("TCP listen failed, err=%d!\n", os::last_error());
        return false;
    }
    return true;
}

// On failure the returned endpoint keeps its defaults, and nothing is logged here.
SocketEndpoint SocketEndpoint::Accept() const {
    SocketEndpoint peer;
    peer.handle = os::accept(handle, peer.ip, peer.port);
    return peer;
}

// An orderly close (0 from the system) becomes -1, because 0 here means "try again later". An
// orderly close and a local abort end the connection without an error line.
int SocketEndpoint::Receive(void* buffer, int length) const {
    const int n = os::recv(handle, buffer, length);
    if (n > 0) return n;
    if (n < 0) {
        const int error = os::last_error();
        if (os::is_would_block(error)) return 0;  // nothing there after all
        if (!os::is_connection_aborted(error)) VARLO_ERROR("TCP recv failed, err=%d!\n", error);
    }
    return -1;
}

int SocketEndpoint::Send(const void* bytes, int length) const { return os::send(handle, bytes, length); }

void SocketEndpoint::Close() {
    if (valid()) os::close(handle);
    *this = SocketEndpoint{};
}

void SocketEndpoint::PeerText(char (&out)[64]) const {
    // At most 31 + 1 + 5 characters and the terminator, so the text always fits.
    std::snprintf(out, sizeof out, "%s:%d", ip, static_cast<int>(port));
}

int PollEndpoints(std::span<const os::Handle> handles, std::vector<os::Handle>& ready, int timeout_ms) {
    const int n = os::poll_readable(handles, ready, timeout_ms);
    if (n < 0) VARLO_ERROR("Socket select error, err=%d\n", os::last_error());
    return n;
}

}  // namespace varlo
