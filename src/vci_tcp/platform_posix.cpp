// POSIX implementation of the operating-system layer.
#include "platform.hpp"
#include "platform_sockets.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace varlo::os {

int net_startup() { return 0; }
void net_cleanup() {}
// Linux sleeps are already accurate to well under a millisecond.
void timer_resolution_begin() {}
void timer_resolution_end() {}

// The seconds are widened to 64 bits before the multiplication, and the final cast keeps the low
// 32 bits. For example, 5 s and 250000000 ns give 5250. The value wraps after 4294967296 ms, about
// 49.7 days, so compare ticks by unsigned subtraction and not by size. The monotonic clock does
// not jump when the wall clock is set.
std::uint32_t tick_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

void sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One clock reading supplies both results, so the milliseconds belong to the second in `out`.
// 999999 us gives 999, never 1000.
void local_now(std::tm& out, int& millis) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &out);
    millis = static_cast<int>(tv.tv_usec / 1000);
}

// errno is kept per thread, but a later failing call overwrites it, so read it right after the
// failure.
int last_error() { return errno; }
bool is_connection_aborted(int error) { return error == ECONNABORTED; }
int invalid_argument_error() { return EINVAL; }
bool is_would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// SOCK_CLOEXEC takes effect at creation, which leaves no gap in which another thread's fork and
// exec could inherit the socket.
Handle tcp_open() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return fd < 0 ? kNoHandle : static_cast<Handle>(fd);
}

void close(Handle h) {
    if (h == kNoHandle) return;
    // close() alone does not wake a thread blocked in recv() or accept() on Linux.
    ::shutdown(h, SHUT_RDWR);
    ::close(h);
}

void shutdown(Handle h) {
    if (h != kNoHandle) ::shutdown(h, SHUT_RDWR);
}

namespace detail {

bool connect_blocking(Handle h, const sockaddr_in& sa) {
    int rc;
    do rc = ::connect(h, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Changes one bit and writes the other status flags back as they were. The mode belongs to the
// socket and not to a call, so it affects every thread using it.
void set_nonblocking(Handle h, bool on) {
    const int flags = fcntl(h, F_GETFL);
    fcntl(h, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// errno is returned as a value, so connect() can tell a pending attempt from a failed one before
// other calls overwrite it.
int connect_start(Handle h, const sockaddr_in& sa) {
    return ::connect(h, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
}

int in_progress_error() { return EINPROGRESS; }
int timed_out_error() { return ETIMEDOUT; }
int cancelled_error() { return ECANCELED; }

// Reading SO_ERROR also clears it, so the outcome can be fetched only once per attempt. If the
// query itself fails, its own errno stands in as the outcome.
int pending_connect_error(Handle h) {
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(h, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
}

void set_last_error(int error) { errno = error; }

// SO_REUSEADDR, so that a restarted server is not kept off its port by
// connections in TIME_WAIT.
void prepare_bind(Handle h) {
    const int on = 1;
    setsockopt(h, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

bool bind_address(Handle h, const sockaddr_in& sa) {
    return ::bind(h, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

}  // namespace detail

bool listen(Handle h, int backlog) { return ::listen(h, backlog) == 0; }

// `ip` and `port` are written only on success. Dotted IPv4 text needs at most 16 bytes with its
// terminator, so it fits `ip`.
Handle accept(Handle listener, char (&ip)[32], std::uint16_t& port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) return kNoHandle;
    std::memset(ip, 0, sizeof ip);
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    port = ntohs(sa.sin_port);
    return static_cast<Handle>(fd);
}

// Tells which port the system chose when the socket was bound to port 0.
std::uint16_t local_port(Handle h) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(h, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

// A signal that interrupts the wait restarts the call instead of looking like a broken connection.
// `length` must not be negative, since it is converted to an unsigned size.
int recv(Handle h, void* buffer, int length) {
    ssize_t n;
    do n = ::recv(h, buffer, static_cast<size_t>(length), 0);
    while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

// MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, where the default signal
// would end the process. The result may be less than `length`; the rest is then the caller's to
// send.
int send(Handle h, const void* bytes, int length) {
    ssize_t n;
    do n = ::send(h, bytes, static_cast<size_t>(length), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

// MSG_DONTWAIT applies to this call alone, so the socket's mode stays unchanged for threads that
// receive on it.
int send_nowait(Handle h, const void* bytes, int length) {
    ssize_t n;
    do n = ::send(h, bytes, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    // A full send buffer is reported as 0 bytes taken, which keeps it apart from a real error.
    if (n < 0 && is_would_block(errno)) return 0;
    return static_cast<int>(n);
}

void set_abortive_close(Handle h) {
    // Linger switched on with a time of zero makes the close discard unsent data.
    const linger off{1, 0};
    setsockopt(h, SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

bool keepalive_enable(Handle h) {
    const int on = 1;
    return setsockopt(h, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
}

// These options take whole seconds and the division drops the remainder: 10000 ms becomes 10, 1500
// ms becomes 1. The chain stops at the first option refused, leaving its errno for last_error();
// options set before it stay set.
bool keepalive_values(Handle h, unsigned idle_ms, unsigned interval_ms, unsigned probes) {
    const int idle = static_cast<int>(idle_ms / 1000);
    const int interval = static_cast<int>(interval_ms / 1000);
    const int count = static_cast<int>(probes);
    return setsockopt(h, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           setsockopt(h, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
           setsockopt(h, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
}

namespace {
// `also`: further revents that count as ready.
int poll_for(short events, short also, std::span<const Handle> handles, std::vector<Handle>& ready, int timeout_ms) {
    ready.clear();
    // Keeps its capacity between calls, so repeated polling does not allocate each time, and each
    // thread has its own list.
    thread_local std::vector<pollfd> fds;
    fds.clear();
    for (const Handle h : handles) fds.push_back(pollfd{h, events, 0});
    if (fds.empty()) {
        // With nothing to watch the timeout is still spent, so a caller polling an empty list in a
        // loop does not spin.
        if (timeout_ms > 0) sleep_ms(static_cast<unsigned>(timeout_ms));
        return 0;
    }
    int n;
    do n = ::poll(fds.data(), fds.size(), timeout_ms);
    while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    // poll() reports hang-ups and errors in `revents` even though they were not requested, so they
    // are tested through `also`.
    for (const pollfd& p : fds)
        if (p.revents & (events | also)) ready.push_back(p.fd);
    return static_cast<int>(ready.size());
}
}  // namespace

int poll_readable(std::span<const Handle> handles, std::vector<Handle>& ready, int timeout_ms) {
    // A hung-up or failed connection counts as ready, so that the receive that follows finds out
    // what happened to it.
    return poll_for(POLLIN, POLLHUP | POLLERR, handles, ready, timeout_ms);
}

int poll_writable(std::span<const Handle> handles, std::vector<Handle>& ready, int timeout_ms) {
    // POLLNVAL counts here too, so a connect() waiting on an invalid descriptor ends with an error
    // instead of going round again.
    return poll_for(POLLOUT, POLLHUP | POLLERR | POLLNVAL, handles, ready, timeout_ms);
}

std::FILE* open_regular_file(const char* path, const char* mode) {
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;  // a planted FIFO must not block us
    const bool empty = std::strcmp(mode, "w+") == 0;
    // "r+" gets neither flag, so it opens only a file that exists.
    if (empty || std::strcmp(mode, "a+") == 0) flags |= O_CREAT;
    if (std::strcmp(mode, "a+") == 0) flags |= O_APPEND;
    // O_TRUNC is left out on purpose: it would empty the file before the checks below have run.
    const int fd = ::open(path, flags, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    // The checks use the open descriptor, not the path, so they hold for the very file that is
    // used later. The truncation stands last, reached only once the file has proved regular.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (empty && ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return nullptr;
    }
    // The flag was needed only for the opening; the stream gets a descriptor in normal waiting
    // mode.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // fdopen() does not truncate, even for "w+". On success the stream owns the descriptor and
    // fclose() closes it; on failure it is still ours to close.
    std::FILE* file = fdopen(fd, mode);
    if (file == nullptr) ::close(fd);
    return file;
}

}  // namespace varlo::os
