#pragma once
// Transport loops of the simulator: UDP multicast and a serial line (a device
// path or a pty the simulator creates). Each loop feeds what it reads to an
// SimOvisHub and sends the hub's output when it is due, to the peer that
// caused it: over UDP that is the source address and port of the request.
//
// A loop runs in the calling thread until the interrupt flag is raised
// (Ctrl-C), `run_ms` passes (when positive) or stop() is called.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <string>
#include <vector>

#include "sim_ovis.hpp"

namespace qzbp::sim {

// Output waiting for its time, in order of due time, then of arrival.
class SimSchedule {
public:
    // Bytes waiting at most; output beyond is dropped (add gives false).
    static constexpr std::size_t MAX_QUEUED_BYTES = 8u << 20;

    bool add(const std::string& peer, SimOut out, double now_ms);
    // Entries due at `now_ms`, in order.
    std::vector<std::pair<std::string, Bytes>> take_due(double now_ms);
    // Milliseconds until the next entry is due (`cap` when there is none).
    double wait_ms(double now_ms, double cap) const;
    bool empty() const { return q_.empty(); }
    std::size_t queued_bytes() const { return bytes_; }

private:
    struct Entry {
        double due;
        std::uint64_t order;
        std::string peer;
        Bytes bytes;
        bool operator>(const Entry& o) const { return due != o.due ? due > o.due : order > o.order; }
    };
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> q_;
    std::uint64_t next_ = 0;
    std::size_t bytes_ = 0;
};

class SimServer {
public:
    SimServer(SimOvisHub& hub, int mtu) : hub_(hub), mtu_(mtu) {}
    virtual ~SimServer();

    void run(double run_ms = 0);
    void stop() { stop_ = true; }

protected:
    // Reads what is there (waiting at most `wait_ms`) and passes it to the hub.
    virtual void poll_input(double wait_ms) = 0;
    virtual void send(const std::string& peer, ByteView bytes) = 0;
    void received(const std::string& peer, ByteView bytes);
    // Ctrl-C, stop() or the end of the run: blocking work gives up.
    bool stopping() const;

    SimOvisHub& hub_;
    int mtu_;
    int fd_ = -1;

private:
    void queue(const std::string& peer, SimOut out, double now);

    SimSchedule sched_;
    std::atomic<bool> stop_{false};
    double end_ms_ = 0;
    long dropped_ = 0;
    double drop_warned_ = -1e18;
};

// Joins `group` on the interface with address `local_addr` and serves port
// `port` (bound on every address so that group traffic arrives).
class SimUdpServer : public SimServer {
public:
    SimUdpServer(SimOvisHub& hub, const std::string& local_addr, const std::string& group = "224.0.0.127",
                 int port = 8889, int mtu = 1024);

protected:
    void poll_input(double wait_ms) override;
    void send(const std::string& peer, ByteView bytes) override;

private:
    static constexpr std::size_t RECV_BATCH = 8;  // datagrams taken per receive call
    static constexpr std::size_t DATAGRAM_MAX = 65536;
    Bytes buf_;
};

// A serial device path, or a new pty when `path` is empty; pty_path() tells
// which slave the client must open.
class SimSerialServer : public SimServer {
public:
    // A write that the line does not take within this time is dropped.
    static constexpr double WRITE_TIMEOUT_MS = 2000;

    SimSerialServer(SimOvisHub& hub, const std::string& path, int baud = 115200, int mtu = 1024);
    ~SimSerialServer() override;
    const std::string& pty_path() const { return pty_path_; }

protected:
    void poll_input(double wait_ms) override;
    void send(const std::string& peer, ByteView bytes) override;

private:
    std::string pty_path_;
    int slave_fd_ = -1;  // held open so that the pty stays usable between clients
};

}  // namespace qzbp::sim
