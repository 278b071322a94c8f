#pragma once
// Socket streams: SocketIostream over one IPv4 socket, and its TCP client and
// TCP server forms. Sockets are kept non-blocking; receive time-outs are
// waited with poll() in slices of at most 100 ms so that Ctrl-C always gets
// through.
//
// close() may come from another thread while the stream's user is inside a
// read, write or poll (a watchdog ending a scan): it shuts the socket down,
// which wakes that user, and the descriptor number is released only when the
// last operation using it has returned, so a number that another thread's
// new socket receives is never touched by this stream.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

#include "transport/iostream.hpp"

namespace qzbp {

class SocketIostream : public Iostream {
public:
    // Takes ownership of `sock` (a file descriptor; -1 is rejected). With a
    // receive time-out of 0 the socket is non-blocking: a read finds what is
    // already there or nothing.
    explicit SocketIostream(int sock, double rx_timeout_ms = 0);
    ~SocketIostream() override;

    // Sends every byte; a peer that takes none for write_timeout_ms() gives
    // TimeoutError.
    void write(ByteView data) override;
    std::optional<Bytes> read(std::size_t rlen = 1) override;
    bool wait_for_data(double timeout_ms = 0) override;
    void flush_input() override;
    void close() override;

    // The descriptor, -1 once closed.
    int sock() const;
    // The socket's own address as "host:port" (getsockname).
    std::string local_address() const;

protected:
    // One operation's use of the descriptor: fd() is -1 when the stream is
    // closed; while a use is held the number stays this stream's.
    class FdUse {
    public:
        explicit FdUse(const SocketIostream& stream);
        ~FdUse();
        FdUse(const FdUse&) = delete;
        FdUse& operator=(const FdUse&) = delete;
        int fd() const { return fd_; }
        explicit operator bool() const { return fd_ >= 0; }

    private:
        const SocketIostream& stream_;
        int fd_;
    };

    // For subclasses that create the socket first and set up afterwards.
    SocketIostream() = default;
    void setup(int sock, double rx_timeout_ms);
    bool closed() const { return (state_.load(std::memory_order_acquire) & CLOSED) != 0; }
    // Polls the socket for readability for up to `timeout_ms` (slices of 100 ms).
    bool poll_readable(double timeout_ms) const;
    bool poll_writable(double timeout_ms) const;
    // Reads and discards what is waiting right now; returns the byte count.
    std::size_t drain();

private:
    static constexpr unsigned CLOSED = 1;  // state_: users * USER + CLOSED
    static constexpr unsigned USER = 2;
    int acquire() const;
    void release() const;

    int sock_ = -1;  // set once by setup(), then only read
    mutable std::atomic<unsigned> state_{CLOSED};
};

class TcpIostream : public SocketIostream {
public:
    // Connects without a time limit on the attempt (Ctrl-C still ends it).
    TcpIostream(const std::string& host, int port, double timeout = 5000);
};

// Listens on host:port with a backlog of 1, waits without a time limit for
// the first connection and serves it alone.
class TcpServerIostream : public SocketIostream {
public:
    explicit TcpServerIostream(int port, const std::string& host = "127.0.0.1");
    ~TcpServerIostream() override;
    void close() override;

    int server() const { return server_.load(); }

private:
    std::atomic<int> server_{-1};
};

namespace socket_detail {
// Resolves an IPv4 host (dotted or a name); throws ConnectionError.
unsigned int resolve_ipv4(const std::string& host);
std::string ipv4_text(unsigned int addr_be);
}  // namespace socket_detail

}  // namespace qzbp
