// The small operating-system layer under Varlo_TCP: sockets, threads' sleeps,
// the millisecond tick and local time. One implementation per platform
// (platform_posix.cpp, platform_win.cpp) supplies the platform's calls and the
// steps platform_sockets.cpp builds address parsing, connect and bind from;
// everything above it is portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <span>
#include <vector>

namespace varlo::os {

// Socket handles are held as signed 32-bit values, -1 meaning none.
using Handle = std::int32_t;
inline constexpr Handle kNoHandle = -1;

// Process-wide set-up: the socket layer (Winsock 2.2) and the 1 ms timer
// resolution. net_startup() returns 0 or the platform's error code.
int net_startup();
void net_cleanup();
void timer_resolution_begin();
void timer_resolution_end();

// Milliseconds from an arbitrary origin, wrapping at 32 bits.
std::uint32_t tick_ms();
void sleep_ms(unsigned ms);
// Local calendar time of now, and the milliseconds within the second.
void local_now(std::tm& out, int& millis);

// The last socket error of this thread (errno or WSAGetLastError()).
int last_error();
// True for "connection aborted on this side" (WSAECONNABORTED / ECONNABORTED).
bool is_connection_aborted(int error);
// The code of an invalid argument (EINVAL / WSAEINVAL), for text that is no IPv4 address.
int invalid_argument_error();

// True for "no data / no room now" on a socket used without waiting.
bool is_would_block(int error);

// An IPv4 TCP socket, or kNoHandle.
Handle tcp_open();
// Closes the socket; a thread blocked on it is woken first where the platform needs it.
void close(Handle h);
// Shuts both directions down, waking a thread blocked in a send or a receive
// on it; the handle stays valid until close().
void shutdown(Handle h);
// Parses dotted IPv4 text; false when it is not one.
bool parse_ipv4(const char* text, std::uint32_t& address_network_order);
// Connects; `cancelled` is asked about every 100 ms while the connection is pending.
bool connect(Handle h, std::uint32_t address_network_order, std::uint16_t port,
             const std::function<bool()>& cancelled = {});
// Binds to every local address (on POSIX, with SO_REUSEADDR so that a restarted
// server is not kept off its port by connections in TIME_WAIT).
bool bind_any(Handle h, std::uint16_t port);
// Binds to one local address.
bool bind_to(Handle h, std::uint32_t address_network_order, std::uint16_t port);
bool listen(Handle h, int backlog);
// Accepts one connection; kNoHandle on failure. `ip` receives dotted text.
Handle accept(Handle listener, char (&ip)[32], std::uint16_t& port);
// Port the socket is bound to locally (0 when unknown).
std::uint16_t local_port(Handle h);
// One receive call: > 0 bytes, 0 on an orderly close, < 0 on error.
int recv(Handle h, void* buffer, int length);
// One send call: the number of bytes taken, < 0 on error. Never raises SIGPIPE.
int send(Handle h, const void* bytes, int length);
// One send call that never waits: the number of bytes taken (0 when the
// socket has no room now), < 0 on error. Never raises SIGPIPE.
int send_nowait(Handle h, const void* bytes, int length);
// Makes the next close() reset the connection (no orderly shutdown, no TIME_WAIT).
void set_abortive_close(Handle h);
// Switches keep-alive on; then the per-connection values.
bool keepalive_enable(Handle h);
bool keepalive_values(Handle h, unsigned idle_ms, unsigned interval_ms, unsigned probes);

// Readiness for reading of every handle (all of them: on Windows in groups of
// what one select() takes). Fills `ready` with the readable ones (a closed or
// broken socket counts as readable) and returns their number, or -1 on error.
// Waits at most `timeout_ms` (0: does not wait).
int poll_readable(std::span<const Handle> handles, std::vector<Handle>& ready, int timeout_ms);

// Readiness for writing, like poll_readable (a broken socket counts as ready).
int poll_writable(std::span<const Handle> handles, std::vector<Handle>& ready, int timeout_ms);

// Opens a regular file like std::fopen with `mode` ("r+", "w+" or "a+"), but
// never through a link at the path's last component (POSIX: O_NOFOLLOW;
// Windows: a reparse point is refused) and never anything but a regular file.
// "w+" empties the file only after those checks. Null on failure.
std::FILE* open_regular_file(const char* path, const char* mode);

}  // namespace varlo::os
