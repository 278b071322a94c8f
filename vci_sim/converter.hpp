// A CAN-to-Ethernet converter played in software: it listens for the
// library's client or connects to the library's server (or both, many times),
// and sends, echoes, generates and records 13-byte wire frames.
#pragma once

#include "platform.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace varlo::sim {

using Bytes = std::vector<std::uint8_t>;

struct ConverterOptions {
    bool echo = false;          // send every received chunk back to its sender
    bool split = false;         // cut every send at random byte boundaries
    bool keep_received = true;  // keep received bytes for Received(); else only count them
    bool read = true;           // false: never read what peers send (a converter that stalls)
    std::uint32_t seed = 1;     // of the random boundaries
};

class Converter {
public:
    explicit Converter(ConverterOptions options = {});
    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Server role: accept connections on ip:port (port 0: any free port).
    bool Listen(const std::string& ip, std::uint16_t port);
    std::uint16_t port() const { return listen_port_; }
    void StopListening();
    // Client role: one more connection to ip:port, from `local_port` when not 0.
    bool Connect(const std::string& ip, std::uint16_t port, std::uint16_t local_port = 0);

    std::size_t Peers();
    bool WaitPeers(std::size_t n, int timeout_ms);
    // Local port of connection `peer` (in order of connection).
    std::uint16_t PeerLocalPort(std::size_t peer);
    // Sends to one connection; false when it is gone or the send failed.
    bool Send(std::size_t peer, std::span<const std::uint8_t> bytes);
    // Sends `count` wire frames (identifiers counting up from `first_id`) to one
    // connection, `rate` frames per second (0: as fast as the socket takes them).
    bool Generate(std::size_t peer, std::uint64_t count, double rate, std::uint32_t first_id = 0);
    // Closes one connection (or all); the later ones move up. `reset`: ends it
    // abruptly (no orderly close), so its address and port are free at once.
    void Drop(std::size_t peer, bool reset = false);
    void DropAll();

    std::uint64_t ReceivedCount() const { return received_count_.load(); }
    bool WaitReceived(std::uint64_t bytes, int timeout_ms);
    Bytes Received();

private:
    struct Peer {
        os::Handle handle;
    };
    void Loop();
    bool SendOn(os::Handle handle, std::span<const std::uint8_t> bytes);

    ConverterOptions options_;
    os::Handle listener_ = os::kNoHandle;
    std::uint16_t listen_port_ = 0;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Peer> peers_;
    std::vector<os::Handle> closing_;  // dropped, closed by the I/O thread
    Bytes received_;
    std::atomic<std::uint64_t> received_count_{0};
    std::mt19937 random_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Builds a wire frame: extended identifier, dlc 8, data from the identifier.
void MakeWireFrame(std::uint32_t id, std::uint8_t* out13);

}  // namespace varlo::sim
