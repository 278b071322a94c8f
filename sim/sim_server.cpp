/*
 * Runs one loop that ticks the hub, waits briefly for input, and sends what has come due. Bytes
 * that a transport reads go to the hub, and the frames it returns are put in a schedule with their
 * delay instead of being sent at once. The transports differ only in how they set up the
 * descriptor, read and write; the base class owns the loop, the schedule and the closing of the
 * main descriptor. The peer string links both directions: it is made when input arrives and handed
 * back to the transport when the answer is sent.
 */
#include "sim_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/time.hpp"

namespace qzbp::sim {

namespace {

// Serves as the interval between hub ticks and as the longest wait for input, so the stop
// conditions are checked again soon even on a quiet line.
constexpr double TICK_MS = 10;

// Reads errno, so it must be called right after the failed call, before anything else can change
// it.
[[noreturn]] void fail(const std::string& what) { throw ConnectionError(what + ": " + std::strerror(errno)); }

// The line is written without blocking, so that Ctrl-C and --run-ms end the
// loop while nobody reads it.
void set_nonblocking(int fd) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

speed_t baud_const(int baud) {
    switch (baud) {
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 230400: return B230400;
        case 460800: return B460800;
        case 921600: return B921600;
        // 115200 has no case of its own, and a rate that is not listed also ends up here.
        default: return B115200;
    }
}

}  // namespace

// The limit counts payload bytes, not entries. With 100 bytes left, an output of 100 is taken and
// one of 101 is refused.
bool SimSchedule::add(const std::string& peer, SimOut out, double now_ms) {
    // The subtraction cannot wrap, since this test keeps bytes_ from exceeding the limit.
    if (out.bytes.size() > MAX_QUEUED_BYTES - bytes_) return false;
    bytes_ += out.bytes.size();
    // The running number orders entries with the same due time by arrival, which the heap alone
    // would not do.
    q_.push(Entry{now_ms + out.delay_ms, next_++, peer, std::move(out.bytes)});
    return true;
}

std::vector<std::pair<std::string, Bytes>> SimSchedule::take_due(double now_ms) {
    std::vector<std::pair<std::string, Bytes>> due;
    while (!q_.empty() && q_.top().due <= now_ms) {
        // top() gives const access, and the cast allows moving instead of copying. The comparison
        // uses only due and order, which the moves leave alone, so pop() still works on a valid
        // heap.
        auto& top = const_cast<Entry&>(q_.top());
        // Must come before the move, which takes the bytes out of the entry.
        bytes_ -= top.bytes.size();
        due.emplace_back(std::move(top.peer), std::move(top.bytes));
        q_.pop();
    }
    return due;
}

double SimSchedule::wait_ms(double now_ms, double cap) const {
    if (q_.empty()) return cap;
    // With a cap of 10, an entry due in 4 ms gives 4, one due in 50 ms gives 10 and an overdue one
    // gives 0.
    return std::max(0.0, std::min(cap, q_.top().due - now_ms));
}

SimServer::~SimServer() {
    // Also closes the descriptor when a transport's constructor throws after opening it, since the
    // base is complete by then.
    if (fd_ >= 0) ::close(fd_);
}

void SimServer::queue(const std::string& peer, SimOut out, double now) {
    if (sched_.add(peer, std::move(out), now)) return;
    ++dropped_;
    // At most one warning a second, with the running total. The very low starting value of
    // drop_warned_ lets the first drop be reported at once.
    if (now - drop_warned_ >= 1000) {
        drop_warned_ = now;
        print_warn("qzbps-sim: output queue full,", dropped_, "packet(s) dropped so far");
    }
}

void SimServer::received(const std::string& peer, ByteView bytes) {
    // One time is used for all the frames of this input, so those with equal delays leave in the
    // order the hub gave them.
    const double now = time_now_ms();
    for (auto& o : hub_.on_bytes(peer, bytes)) queue(peer, std::move(o), now);
}

bool SimServer::stopping() const { return stop_ || interrupt_requested() || (end_ms_ > 0 && time_now_ms() >= end_ms_); }

void SimServer::run(double run_ms) {
    // Zero stands for no time limit, which stopping() relies on.
    end_ms_ = run_ms > 0 ? time_now_ms() + run_ms : 0;
    double next_tick = 0;
    while (!stopping()) {
        double now = time_now_ms();
        if (now >= next_tick) {
            for (auto& [peer, o] : hub_.tick(now)) queue(peer, std::move(o), now);
            // Counted from now and not from the planned time, so a loop that was held up does not
            // make up for missed ticks in a burst.
            next_tick = now + TICK_MS;
        }
        poll_input(sched_.wait_ms(now, TICK_MS));
        // Read again because the wait may have taken several milliseconds and entries may have
        // come due during it.
        now = time_now_ms();
        for (auto& [peer, bytes] : sched_.take_due(now)) {
            // A failed send costs that one packet; the loop and the other peers go on.
            try {
                send(peer, bytes);
            } catch (const std::exception& e) {
                print_warn("send to", peer, "failed:", e.what());
            }
        }
    }
}

SimUdpServer::SimUdpServer(SimOvisHub& hub, const std::string& local_addr, const std::string& group, int port, int mtu)
    : SimServer(hub, mtu), buf_(RECV_BATCH * DATAGRAM_MAX) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    const int one = 1;
    // Both options let other sockets that set them share the port, as is usual for multicast
    // listeners.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    const int rcvbuf = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind port " + std::to_string(port));
    ip_mreq mreq{};
    if (inet_pton(AF_INET, group.c_str(), &mreq.imr_multiaddr) != 1) throw ValueError("bad group address " + group);
    if (inet_pton(AF_INET, local_addr.c_str(), &mreq.imr_interface) != 1)
        throw ValueError("bad local address " + local_addr);
    if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
        fail("join " + group + " on " + local_addr);
    // The join above only steers what is received; this chooses the interface for multicast that
    // the socket sends.
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &mreq.imr_interface, sizeof mreq.imr_interface);
    print_info("qzbps-sim: udp", group, port, "on", local_addr);
}

void SimUdpServer::poll_input(double wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    // The cast drops fractions, so a wait of 0.6 ms becomes 0 and the loop polls again instead of
    // sleeping past the due time.
    if (::poll(&p, 1, static_cast<int>(wait_ms)) <= 0) return;
    // Drain what is queued, then go back to sending. A batch that comes back
    // short has emptied the queue: the usual single request costs one
    // receive, not a second one that finds nothing.
    std::array<mmsghdr, RECV_BATCH> msgs{};
    std::array<iovec, RECV_BATCH> iov{};
    std::array<sockaddr_in, RECV_BATCH> src{};
    // 64 rounds of 8, so at most 512 datagrams are taken per call and a steady stream of input
    // cannot keep the output waiting.
    for (int round = 0; round < 512 / static_cast<int>(RECV_BATCH); ++round) {
        for (std::size_t i = 0; i < RECV_BATCH; ++i) {
            // Each datagram has its own slot: number 2 starts at 131072. A slot is larger than any
            // UDP payload over IPv4, so none is cut.
            iov[i] = {buf_.data() + i * DATAGRAM_MAX, DATAGRAM_MAX};
            msgs[i].msg_hdr = {};
            // The headers are filled in for each round because the kernel overwrites the address
            // length with the one it stored.
            msgs[i].msg_hdr.msg_name = &src[i];
            msgs[i].msg_hdr.msg_namelen = sizeof src[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd_, msgs.data(), RECV_BATCH, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;
        for (int i = 0; i < n; ++i) {
            char ip[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &src[static_cast<std::size_t>(i)].sin_addr, ip, sizeof ip);
            // The text "ip:port" names the peer; send() takes it apart again to address the
            // answer.
            received(std::string(ip) + ":" + std::to_string(ntohs(src[static_cast<std::size_t>(i)].sin_port)),
                     ByteView(buf_.data() + static_cast<std::size_t>(i) * DATAGRAM_MAX,
                              msgs[static_cast<std::size_t>(i)].msg_len));
        }
        if (n < static_cast<int>(RECV_BATCH)) return;
    }
}

void SimUdpServer::send(const std::string& peer, ByteView bytes) {
    const auto colon = peer.rfind(':');
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<std::uint16_t>(std::atoi(peer.c_str() + colon + 1)));
    // A peer that is not in that form is dropped without an error.
    if (colon == std::string::npos || inet_pton(AF_INET, peer.substr(0, colon).c_str(), &dst.sin_addr) != 1) return;
    // Splits the output into datagrams of at most mtu_ bytes: 2500 bytes with 1024 go as 1024,
    // 1024 and 452. It needs a positive mtu_, since the offset advances by it.
    for (std::size_t off = 0; off < bytes.size(); off += static_cast<std::size_t>(mtu_)) {
        const std::size_t n = std::min(bytes.size() - off, static_cast<std::size_t>(mtu_));
        if (::sendto(fd_, bytes.data() + off, n, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0)
            fail("sendto " + peer);
    }
}

SimSerialServer::SimSerialServer(SimOvisHub& hub, const std::string& path, int baud, int mtu) : SimServer(hub, mtu) {
    if (path.empty()) {
        fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) fail("posix_openpt");
        const char* name = ptsname(fd_);
        if (!name) fail("ptsname");
        pty_path_ = name;
        slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_fd_ < 0) fail("open " + pty_path_);
        termios t{};
        tcgetattr(slave_fd_, &t);
        // Raw mode stops the terminal layer from echoing input or translating line ends, which
        // would alter binary frames.
        cfmakeraw(&t);
        tcsetattr(slave_fd_, TCSANOW, &t);
    } else {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) fail("open " + path);
        termios t{};
        // A path that is not a terminal fails here and is used without line settings.
        if (tcgetattr(fd_, &t) == 0) {
            cfmakeraw(&t);
            cfsetispeed(&t, baud_const(baud));
            cfsetospeed(&t, baud_const(baud));
            tcsetattr(fd_, TCSANOW, &t);
        }
        pty_path_ = path;
    }
    // From here a full line makes write() fail with EAGAIN, which send() handles by waiting.
    set_nonblocking(fd_);
}

SimSerialServer::~SimSerialServer() {
    if (slave_fd_ >= 0) ::close(slave_fd_);
}

void SimSerialServer::poll_input(double wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait_ms)) <= 0 || !(p.revents & POLLIN)) {
        // After a hang-up poll() returns at once, so without this pause the loop would spin.
        if (p.revents & (POLLHUP | POLLERR)) sleep_ms(std::min(wait_ms, 10.0));
        return;
    }
    std::uint8_t buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    // A serial line has a single peer, so a fixed name is enough. A failed or empty read is
    // ignored and the next pass tries again.
    if (n > 0) received("serial", ByteView(buf, static_cast<std::size_t>(n)));
}

void SimSerialServer::send(const std::string& /*peer*/, ByteView bytes) {
    std::size_t off = 0;
    // The deadline covers the whole output, not each write, so a slow reader that takes a few
    // bytes now and then does not extend it.
    const double give_up = time_now_ms() + WRITE_TIMEOUT_MS;
    while (off < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
        if (n >= 0) {
            // A write may take only part of the bytes; the rest follows from the new offset.
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (errno != EAGAIN && errno != EINTR) fail("write " + pty_path_);
        // The line is full: wait a little for the reader, but never past a
        // stop or the write time-out.
        if (stopping() || time_now_ms() >= give_up)
            throw ConnectionError("write " + pty_path_ + ": nobody reads the line, " +
                                  std::to_string(bytes.size() - off) + " bytes dropped");
        // Waits at most 20 ms for room, then the loop tries again, so a stop is noticed long
        // before the time-out.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
}

}  // namespace qzbp::sim
