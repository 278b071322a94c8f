// What the two socket implementations have in common: IPv4 socket addresses
// and the steps of a connection attempt. platform_sockets.cpp builds the
// portable parts of platform.hpp (address parsing, connect, bind) from these
// steps; each platform file supplies them.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstdint>

#include "platform.hpp"

namespace varlo::os::detail {

inline sockaddr_in ipv4_socket_address(std::uint32_t address_network_order, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address_network_order;
    sa.sin_port = htons(port);
    return sa;
}

// One blocking connect() (retried where a signal interrupts it).
bool connect_blocking(Handle h, const sockaddr_in& sa);
// Switches the socket between waiting and non-waiting calls.
void set_nonblocking(Handle h, bool on);
// Starts a connection on a non-waiting socket: 0 when it is already made,
// in_progress_error() while it is pending, another error code otherwise.
int connect_start(Handle h, const sockaddr_in& sa);
int in_progress_error();
int timed_out_error();
int cancelled_error();
// The outcome of a connection attempt the socket showed ready for: 0 or an error code.
int pending_connect_error(Handle h);
// Makes `error` what last_error() gives.
void set_last_error(int error);
// Platform options a listening socket is bound with.
void prepare_bind(Handle h);
bool bind_address(Handle h, const sockaddr_in& sa);

}  // namespace varlo::os::detail
