#pragma once
// Helpers for tests and benchmarks that run on the private two-host network
// of scripts/netns-run: this process is host A (10.77.0.1); PeerThread runs
// code on host B (10.77.0.2) by moving one thread into B's namespace.
// OvisResponder is a small simulated device population on host B.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ovis/ovis_packet.hpp"
#include "transport/udp_iostream.hpp"

namespace qzbp::netns {

inline constexpr const char* LOCAL_ADDR = "10.77.0.1";
inline constexpr const char* PEER_ADDR = "10.77.0.2";

// Set only inside scripts/netns-run: never touch real interfaces without it.
inline bool available() { return std::getenv("QZBP_NETNS_SELF") && std::getenv("QZBP_NETNS_PEER"); }

#define QZBP_REQUIRE_NETNS()                                                                           \
    do {                                                                                               \
        if (!::qzbp::netns::available())                                                               \
            GTEST_SKIP() << "needs the private network of scripts/netns-run (ctest: transport_netns)"; \
    } while (0)

// Moves the calling thread into host B's network namespace.
inline void enter_peer() {
    const std::string path = std::string("/run/netns/") + std::getenv("QZBP_NETNS_PEER");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (rc != 0) throw std::runtime_error("setns to the peer namespace failed");
}

// A thread on host B; join() rethrows what it threw.
class PeerThread {
public:
    explicit PeerThread(std::function<void()> fn)
        : thread_([this, fn = std::move(fn)] {
              try {
                  enter_peer();
                  fn();
              } catch (...) {
                  error_ = std::current_exception();
              }
          }) {}
    ~PeerThread() {
        if (thread_.joinable()) thread_.join();
    }
    void join() {
        thread_.join();
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::exception_ptr error_;
    std::thread thread_;
};

// Packets of any code and reports, from the one Ovis builder.
inline Bytes ovis_raw_packet(std::uint8_t code, const OvisMac& mac, ByteView payload) {
    return ovis_packet_build(code, mac, payload);
}

inline Bytes ovis_report(const OvisMac& mac, const std::string& info) { return ovis_report_make(mac, info); }

struct SimDevice {
    OvisMac mac;
    std::string info;  // service information sent in reports
};

// Simulated devices on host B, listening on the group at `port`. Every query
// is answered with one report per device; a data packet to a device is
// echoed back from it (preceded by `noise`, when set, such as another
// device's packet or garbage). Answers go to the request's source.
class OvisResponder {
public:
    OvisResponder(std::string group, int port, std::vector<SimDevice> devices, Bytes noise = {})
        : group_(std::move(group)),
          port_(port),
          devices_(std::move(devices)),
          noise_(std::move(noise)),
          thread_([this] { serve(); }) {
        while (!ready_ && !failed_) std::this_thread::yield();
    }
    ~OvisResponder() {
        stop_ = true;
        thread_.join();
    }
    int queries() const { return queries_; }

private:
    void send_to(int sock, const std::string& host, int port, ByteView data) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
        ::sendto(sock, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    void serve() {
        try {
            enter_peer();
            UdpIostream s(group_, port_, 20, PEER_ADDR, port_);
            ready_ = true;
            Bytes buf;
            while (!stop_) {
                const auto got = s.read(1 << 20);
                if (!got || got->empty()) continue;
                buf.insert(buf.end(), got->begin(), got->end());
                handle(s, buf);
            }
        } catch (...) {
            failed_ = true;
        }
    }

    // Cuts whole packets from the front of `buf` (pieces of one packet may
    // come in several datagrams).
    void handle(UdpIostream& s, Bytes& buf) {
        for (;;) {
            const auto it = std::search(buf.begin(), buf.end(), OVIS_TAGS.begin(), OVIS_TAGS.end());
            buf.erase(buf.begin(), it);
            if (buf.size() < OVIS_HEADER_LEN) return;
            const auto h = ovis_header_decode(ByteView(buf.data(), OVIS_HEADER_LEN));
            if (buf.size() < OVIS_HEADER_LEN + h->length) return;
            const Bytes payload(buf.begin() + OVIS_HEADER_LEN, buf.begin() + OVIS_HEADER_LEN + h->length);
            buf.erase(buf.begin(), buf.begin() + OVIS_HEADER_LEN + h->length);
            if (h->code == OVIS_CODE_QUERY) {
                ++queries_;
                for (const auto& d : devices_)
                    send_to(s.sock(), s.recv_address(), s.recv_port(), ovis_report(d.mac, d.info));
            } else if (h->code == OVIS_CODE_DATA) {
                for (const auto& d : devices_) {
                    if (d.mac != h->mac) continue;
                    if (!noise_.empty()) send_to(s.sock(), s.recv_address(), s.recv_port(), noise_);
                    send_to(s.sock(), s.recv_address(), s.recv_port(), ovis_raw_packet(OVIS_CODE_DATA, d.mac, payload));
                }
            }
        }
    }

    std::string group_;
    int port_;
    std::vector<SimDevice> devices_;
    Bytes noise_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_{false};
    std::atomic<bool> failed_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

}  // namespace qzbp::netns
