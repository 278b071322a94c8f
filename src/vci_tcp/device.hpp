// One opened CAN channel: its reference values, its TCP service, the
// per-peer unfinished wire frames and the bounded queue of received frames.
#pragma once

#include "Varlo_TCP.h"
#include "can_wire_frame.hpp"
#include "service.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace varlo {

class TcpServer;

// The first bytes of a wire frame that a peer has not finished yet.
struct PendingFrame {
    char peer[32] = {};
    std::uint8_t bytes[kWireFrameSize] = {};
    std::uint32_t count = 0;
};

class Device {
public:
    static constexpr std::uint32_t kQueueCapacity = 1000000;
    static constexpr std::uint32_t kTransmitBatch = 100;
    static constexpr std::uint32_t kServerMode = 1;

    Device(std::uint32_t type, std::uint32_t index);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Replaces the service with a new one for the current references and starts it.
    bool Start();
    // Deletes the service and forgets unfinished frames; false without a service.
    bool Reset();

    std::uint32_t Transmit(const VciCanFrame* frames, std::uint32_t count);
    std::uint32_t Receive(VciCanFrame* frames, std::uint32_t capacity, std::int32_t wait_ms);
    std::uint32_t ReceiveCount() const { return count_.load(std::memory_order_relaxed); }
    void ClearBuffer();
    // The service's receive callback: cuts a peer's chunk into frames.
    void OnReceive(const char* peer, const std::uint8_t* bytes, std::uint32_t length);

    // The running server, or null in client mode or before a start.
    TcpServer* server() const;
    bool has_service() const { return service_ != nullptr; }
    const std::vector<PendingFrame>& pending() const { return pending_; }

    std::uint32_t type;
    std::uint32_t index;
    std::string dest_ip;
    std::uint16_t dest_port = 0;
    std::uint32_t work_mode = 0;
    std::uint16_t local_port = 0;

private:
    void Enqueue(const VciCanFrame* frames, std::size_t n);

    std::deque<VciCanFrame> queue_;
    std::atomic<std::uint32_t> count_{0};
    mutable std::mutex queue_lock_;
    std::unique_ptr<IService> service_;
    std::vector<PendingFrame> pending_;
};

}  // namespace varlo
