/*
 * Opens a terminal device, sets it to raw mode and moves bytes through a non-blocking descriptor.
 * read_now() does the actual reading, read_port() repeats it until a deadline, and both stream
 * classes build their read() on that. Writes loop in the same way, with poll_fd() supplying the
 * short sleeps between tries. SerialIostreamWithRb puts a buffer in front, so its reads use
 * buffered bytes before asking the port for the rest. fd_ is -1 once the port is closed, and the
 * operations test for that.
 */
#include "transport/serial_iostream.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/text.hpp"
#include "toolkit/time.hpp"

namespace qzbp {

namespace {

speed_t baud_constant(int baud) {
    static constexpr std::array<std::pair<int, speed_t>, 30> table{{
        {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
        {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    }};
    for (const auto& [rate, code] : table)
        if (rate == baud) return code;
    throw ValueError(fmt::format("unsupported baud rate {}", baud));
}

// Sleeps for one slice at most; callers ignore the result and simply try their read or write
// again. Adding 0.999 rounds up, so 0.4 ms left becomes a 1 ms poll instead of a busy loop of zero
// waits, while 100 stays 100 and a negative rest becomes 0.
bool poll_fd(int fd, short events, double timeout_ms) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::clamp(timeout_ms, 0.0, 100.0) + 0.999));
    return r > 0;
}

}  // namespace

SerialIostream::SerialIostream(const std::string& port, int baud, double timeout, double write_timeout)
    : SerialIostream(port, baud, timeout, write_timeout, "Serial") {}

SerialIostream::SerialIostream(const std::string& port, int baud, double timeout, double write_timeout, const char* tag)
    : port_(port), baud_(baud), read_timeout_s_(timeout), write_timeout_s_(write_timeout) {
    // Looked up before the port is opened, so an unsupported rate throws with no descriptor to
    // release.
    const speed_t speed = baud_constant(baud);
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming the controlling terminal.
    fd_ = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw ConnectionError(fmt::format("cannot open serial port {}: {}", port, std::strerror(errno)));
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) {
        // Saved first because close() may overwrite errno. The destructor does not run when this
        // constructor throws, so the descriptor has to be closed here.
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw ConnectionError(fmt::format("{} is not a serial port: {}", port, std::strerror(err)));
    }
    ::cfmakeraw(&tio);
    // cfmakeraw() leaves stop bits and hardware flow control as the port's last user set them, so
    // they are cleared explicitly.
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem control lines, and CREAD turns the receiver on.
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With VMIN and VTIME both 0 the driver adds no wait of its own; the time-outs are kept by the
    // loops in this class.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    // The new settings apply at once; the flush that follows drops input that arrived before them.
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw ConnectionError(fmt::format("cannot set up serial port {}: {}", port, std::strerror(err)));
    }
    ::tcflush(fd_, TCIFLUSH);
    const std::string rt = repr_double(read_timeout_s_);
    const std::string wt = repr_double(write_timeout_s_);
    print_info(fmt::format("{}(port={}, br={} rt={}S wt={}S)", tag, port, baud, rt, wt));
    set_iname(fmt::format("{}({},{},{})", tag, port, baud, rt));
}

SerialIostream::~SerialIostream() {
    if (fd_ >= 0) ::close(fd_);
}

void SerialIostream::write(ByteView data) {
    if (fd_ < 0) throw ConnectionError(iname() + ": write on a closed port");
    // One deadline covers the whole call, but it is tested only when the port takes nothing, so a
    // write that keeps progressing may run past it. Part of the data may already be sent when
    // TimeoutError is thrown.
    const double deadline = time_now_ms() + write_timeout_s_ * 1000.0;
    std::size_t off = 0;
    while (off < data.size()) {
        check_interrupt();
        const ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            throw ConnectionError(fmt::format("{}: write: {}", iname(), std::strerror(errno)));
        if (time_now_ms() >= deadline) throw TimeoutError(fmt::format("{}: write timeout", iname()));
        poll_fd(fd_, POLLOUT, deadline - time_now_ms());
    }
}

Bytes SerialIostream::read_now(std::size_t max) {
    Bytes out;
    if (fd_ < 0) return out;
    std::array<std::uint8_t, 4096> buf;
    // Reads until `max` bytes are gathered or a read yields nothing or fails; either way the bytes
    // so far are returned.
    while (out.size() < max) {
        const ssize_t n = ::read(fd_, buf.data(), std::min(buf.size(), max - out.size()));
        if (n <= 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

Bytes SerialIostream::read_port(std::size_t rlen) {
    const double deadline = time_now_ms() + read_timeout_s_ * 1000.0;
    Bytes out;
    for (;;) {
        check_interrupt();
        // Asks only for what is still missing: with rlen 10 and 4 bytes waiting, the next pass
        // asks for 6. out never exceeds rlen, so the subtraction cannot wrap.
        Bytes got = read_now(rlen - out.size());
        out.insert(out.end(), got.begin(), got.end());
        const double left = deadline - time_now_ms();
        // Tested after the read, so even a time-out of 0 collects what is already waiting.
        if (out.size() >= rlen || left <= 0 || fd_ < 0) return out;
        poll_fd(fd_, POLLIN, left);
    }
}

std::optional<Bytes> SerialIostream::read(std::size_t rlen) {
    if (fd_ < 0) throw ConnectionError(iname() + ": read on a closed port");
    return read_port(rlen);
}

void SerialIostream::flush_input() {
    if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);
}

void SerialIostream::close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the port closed, so that a second close() or the destructor does not close a number
    // that may by then belong to something else.
    fd_ = -1;
}

// ---------------------------------------------------------------- with read-ahead

SerialIostreamWithRb::SerialIostreamWithRb(const std::string& port, int baud, double timeout, double write_timeout)
    : SerialIostream(port, baud, timeout, write_timeout, "SerialRB") {}

// Fetches only the shortfall: rlen 8 with 3 bytes buffered reads 5 from the port. A closed port
// still serves requests the buffer can cover, and gives nullopt for larger ones.
std::optional<Bytes> SerialIostreamWithRb::read(std::size_t rlen) {
    check_interrupt();
    if (rb_.size() < rlen) {
        if (fd_ < 0) return std::nullopt;
        rb_.push(read_port(rlen - rb_.size()));
    }
    return rb_.read(rlen);
}

bool SerialIostreamWithRb::wait_for_data(double timeout_ms) {
    (void)timeout_ms;  // never waits: only what the port holds now counts
    // Bounded so that a flood cannot grow the read-ahead without limit.
    constexpr std::size_t kMax = 1u << 20;
    if (rb_.size() < kMax) rb_.push(read_now(kMax - rb_.size()));
    return !rb_.empty();
}

// Old input can sit both in the buffer and in the driver's queue, so both are emptied.
void SerialIostreamWithRb::flush_input() {
    rb_.clear();
    SerialIostream::flush_input();
}

}  // namespace qzbp
