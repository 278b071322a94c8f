/*
 * Runs IPv4 sockets in non-blocking mode, with poll_fd() doing the waiting. The constructors
 * create or accept a descriptor and hand it to setup(), which opens the stream for use. Each
 * operation then holds an FdUse, which counts it in state_ beside the CLOSED bit; close() sets
 * that bit and shuts the socket down, and the release that brings the count to zero closes the
 * descriptor. Operations therefore check closed() again after a wait, since another thread may
 * have ended the stream meanwhile.
 */
#include "transport/socket_iostream.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/time.hpp"

namespace qzbp {

namespace {

// The longest single poll, and so about the longest delay before check_interrupt() runs again
// during a wait.
constexpr double kSliceMs = 100;
// A flush drains at most this much, so that a flood cannot hold it forever.
constexpr std::size_t kDrainLimit = 16u << 20;

// Reads the flags first so that the others already set on the descriptor are kept.
void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        throw ConnectionError(fmt::format("fcntl(O_NONBLOCK): {}", std::strerror(errno)));
}

// Waits for `events` on fd up to timeout_ms (< 0: without limit), in slices.
bool poll_fd(int fd, short events, double timeout_ms) {
    // Not used for a negative time-out, where each pass waits one full slice. A time-out of 0
    // still polls once.
    const double deadline = time_now_ms() + std::max(0.0, timeout_ms);
    for (;;) {
        check_interrupt();
        double left = timeout_ms < 0 ? kSliceMs : deadline - time_now_ms();
        if (left < 0) left = 0;
        pollfd p{fd, events, 0};
        // A wait of 250 ms runs as polls of about 100, 100 and 50 ms. The 0.999 rounds a fraction
        // up, so 0.4 ms left polls for 1 ms rather than spinning at 0.
        const int r = ::poll(&p, 1, static_cast<int>(std::min(left, kSliceMs) + 0.999));
        // An error or hang-up on the socket also counts as ready, so true means that the next call
        // will not block, not that it will succeed.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        if (timeout_ms >= 0 && time_now_ms() >= deadline) return false;
    }
}

sockaddr_in make_addr(const std::string& host, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = socket_detail::resolve_ipv4(host);
    return sa;
}

int new_socket(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw ConnectionError(fmt::format("socket: {}", std::strerror(errno)));
    return fd;
}

}  // namespace

namespace socket_detail {

// Tries the dotted form first, which needs no name lookup; for a name, the first address found is
// taken. The result is in network byte order, ready for sin_addr.
unsigned int resolve_ipv4(const std::string& host) {
    in_addr a{};
    if (::inet_pton(AF_INET, host.c_str(), &a) == 1) return a.s_addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) throw ConnectionError(fmt::format("cannot resolve {}: {}", host, ::gai_strerror(rc)));
    const auto addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(res);
    return addr;
}

std::string ipv4_text(unsigned int addr_be) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addr_be;
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

}  // namespace socket_detail

// ---------------------------------------------------------------- SocketIostream

SocketIostream::SocketIostream(int sock, double rx_timeout_ms) {
    setup(sock, rx_timeout_ms);
    set_iname(fmt::format("Socket({})", sock));
}

SocketIostream::~SocketIostream() { SocketIostream::close(); }

// Testing CLOSED and adding a use must be one atomic step: otherwise close() could finish in
// between and the caller would get a number already released. The exchange fails if state_
// changed, reloads cur and tests CLOSED again.
int SocketIostream::acquire() const {
    unsigned cur = state_.load(std::memory_order_acquire);
    do {
        if (cur & CLOSED) return -1;
    } while (!state_.compare_exchange_weak(cur, cur + USER, std::memory_order_acq_rel));
    return sock_;
}

// With one reader active state_ is 2; close() takes its own use (4), sets CLOSED (5) and releases
// (3). When the reader releases, fetch_sub returns 3, which is CLOSED | USER, and the descriptor
// is closed there.
void SocketIostream::release() const {
    // The last use after close() releases the number.
    if (state_.fetch_sub(USER, std::memory_order_acq_rel) == (CLOSED | USER)) ::close(sock_);
}

SocketIostream::FdUse::FdUse(const SocketIostream& stream) : stream_(stream), fd_(stream.acquire()) {}

SocketIostream::FdUse::~FdUse() {
    // A failed acquire() added no use, so there is none to give back.
    if (fd_ >= 0) stream_.release();
}

// Holds no use, so the number can go stale as soon as another thread closes the stream; operations
// inside the class go through FdUse instead.
int SocketIostream::sock() const { return closed() ? -1 : sock_; }

void SocketIostream::setup(int sock, double rx_timeout_ms) {
    if (sock < 0) throw Error("SocketIostream: no socket");
    sock_ = sock;
    // Clears the initial CLOSED state. sock_ is written before this release store, so a thread
    // whose acquire() succeeds also sees the number.
    state_.store(0, std::memory_order_release);
    set_nonblocking(sock_);
    if (rx_timeout_ms != 0) {
        set_timeout(rx_timeout_ms);
        print_info(fmt::format("rx_timeout_ms: {}", rx_timeout_ms));
    } else {
        print_info("setblocking(False)");
    }
}

bool SocketIostream::poll_readable(double timeout_ms) const {
    const FdUse use(*this);
    // The shutdown in close() makes the socket readable too; the last test keeps that from being
    // reported as data.
    return use && poll_fd(use.fd(), POLLIN, timeout_ms) && !closed();
}

bool SocketIostream::poll_writable(double timeout_ms) const {
    const FdUse use(*this);
    return use && poll_fd(use.fd(), POLLOUT, timeout_ms) && !closed();
}

void SocketIostream::write(ByteView data) {
    const FdUse use(*this);
    if (!use) throw ConnectionError(iname() + ": write on a closed socket");
    const double limit_ms = write_timeout_ms();
    // Set once for the whole call and not moved by progress. It is tested only when the send queue
    // is full.
    const double deadline = time_now_ms() + limit_ms;
    std::size_t off = 0;
    // The body runs at least once, so empty data still makes one send call.
    do {
        // MSG_NOSIGNAL turns a write to a vanished peer into an EPIPE error instead of a SIGPIPE
        // that could end the process.
        const ssize_t n = ::send(use.fd(), data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            off += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const double left = deadline - time_now_ms();
            if (left <= 0)
                throw TimeoutError(fmt::format("{}: send: the peer took {} of {} bytes within {} ms", iname(), off,
                                               data.size(), limit_ms));
            poll_fd(use.fd(), POLLOUT, std::min(left, kSliceMs));
            if (closed()) throw ConnectionError(iname() + ": closed during a write");
        } else if (errno != EINTR) {
            throw ConnectionError(fmt::format("{}: send: {}", iname(), std::strerror(errno)));
        }
    } while (off < data.size());
}

// Nullopt means closed, failed or, without a time-out, nothing waiting. Empty bytes mean that the
// time-out ran out, or that recv returned 0 because the peer ended its side.
std::optional<Bytes> SocketIostream::read(std::size_t rlen) {
    check_interrupt();
    const FdUse use(*this);
    if (!use) return std::nullopt;
    const double t = timeout().value_or(0);
    if (t > 0 && !poll_fd(use.fd(), POLLIN, t)) return Bytes{};
    // A large request (the tracing wrapper asks for ~1 MB) reads in 256 KiB.
    const std::size_t want = std::min<std::size_t>(rlen, 256u << 10);
    // A request for 0 bytes still gets a one-byte buffer, so recv has a real address.
    Bytes buf(std::max<std::size_t>(want, 1));
    const ssize_t n = ::recv(use.fd(), buf.data(), want, MSG_DONTWAIT);
    if (closed()) return std::nullopt;  // closed by another thread meanwhile
    if (n < 0) {
        // The poll reported data but recv found none, for instance because another reader took it;
        // this counts as a time-out.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && t > 0) return Bytes{};
        return std::nullopt;
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

bool SocketIostream::wait_for_data(double timeout_ms) { return poll_readable(timeout_ms); }

std::size_t SocketIostream::drain() {
    const FdUse use(*this);
    if (!use) return 0;
    std::array<std::uint8_t, 65536> buf;
    std::size_t total = 0;
    // The limit is tested before each recv, so the total can pass 16 MiB by less than one 64 KiB
    // buffer.
    while (total < kDrainLimit && !closed()) {
        const ssize_t n = ::recv(use.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;  // nothing more, the peer closed, or an error
        total += static_cast<std::size_t>(n);
    }
    return total;
}

void SocketIostream::flush_input() {
    const std::size_t n = drain();
    if (n > 0 && can_print(LEVEL_INFO)) print_info(fmt::format("clear {} bytes", n));
}

void SocketIostream::close() {
    // Holding a use keeps the number valid through the shutdown below. Its release at the end
    // closes the descriptor if no other operation is active.
    const FdUse use(*this);
    if (!use) return;  // closed already (or never set up)
    // fetch_or returns the earlier state, so of two threads closing together only the first goes
    // on.
    if (state_.fetch_or(CLOSED, std::memory_order_acq_rel) & CLOSED) return;
    // Wakes an operation of another thread that waits on the socket; the
    // number itself is released when the last use ends.
    ::shutdown(use.fd(), SHUT_RDWR);
}

std::string SocketIostream::local_address() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const FdUse use(*this);
    if (!use || ::getsockname(use.fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
    return fmt::format("{}:{}", socket_detail::ipv4_text(sa.sin_addr.s_addr), ntohs(sa.sin_port));
}

// ---------------------------------------------------------------- TcpIostream

TcpIostream::TcpIostream(const std::string& host, int port, double timeout) {
    print_info(fmt::format("connect {}:{}", host, port));
    if (host.empty() || port <= 0) throw Error(fmt::format("TcpIostream: host or port is empty ({}:{})", host, port));
    const sockaddr_in sa = make_addr(host, port);
    const int fd = new_socket(SOCK_STREAM);
    try {
        // Made non-blocking before connect so that the wait runs in poll_fd(), where Ctrl-C is
        // noticed.
        set_nonblocking(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            if (errno != EINPROGRESS)
                throw ConnectionError(fmt::format("connect {}:{}: {}", host, port, std::strerror(errno)));
            // The socket turns writable whether the attempt succeeded or failed; SO_ERROR tells
            // which.
            poll_fd(fd, POLLOUT, -1);
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) throw ConnectionError(fmt::format("connect {}:{}: {}", host, port, std::strerror(err)));
        }
        // Turns off Nagle's algorithm, so small writes are not held back until earlier data is
        // acknowledged.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // From here the stream owns the descriptor; until now the catch block had to close it.
    setup(fd, timeout);
    set_iname(fmt::format("Tcp({},{})", host, port));
}

// ---------------------------------------------------------------- TcpServerIostream

TcpServerIostream::TcpServerIostream(int port, const std::string& host) {
    const sockaddr_in sa = make_addr(host, port);
    const int server = new_socket(SOCK_STREAM);
    server_ = server;
    try {
        const int one = 1;
        ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(server, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
            throw ConnectionError(fmt::format("bind {}:{}: {}", host, port, std::strerror(errno)));
        if (::listen(server, 1) != 0) throw ConnectionError(fmt::format("listen: {}", std::strerror(errno)));
        // A connection can vanish between the poll and accept4; on a blocking socket that accept
        // would then hang.
        set_nonblocking(server);
        print_info("accept");
        int fd = -1;
        while (fd < 0) {
            poll_fd(server, POLLIN, -1);
            fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            // These errors mean no connection yet, an interruption or a client that gave up, so
            // the loop waits again.
            if (fd < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                throw ConnectionError(fmt::format("accept: {}", std::strerror(errno)));
        }
        setup(fd, 1000);
    } catch (...) {
        ::close(server);
        server_ = -1;
        throw;
    }
    set_iname(fmt::format("TcpServer({},{})", host, port));
}

TcpServerIostream::~TcpServerIostream() { TcpServerIostream::close(); }

// The exchange hands the listening descriptor to one caller, so repeated or concurrent calls close
// it once.
void TcpServerIostream::close() {
    SocketIostream::close();
    // The listening socket is used only while the constructor accepts.
    if (const int server = server_.exchange(-1); server >= 0) ::close(server);
}

}  // namespace qzbp
