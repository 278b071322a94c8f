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
    // Stops for good: the service ends, queued and unfinished frames are discarded
    // and later starts fail. Calls in progress on other threads return soon.
    void Close();

    std::uint32_t Transmit(const VciCanFrame* frames, std::uint32_t count);
    std::uint32_t Receive(VciCanFrame* frames, std::uint32_t capacity, std::int32_t wait_ms);
    std::uint32_t ReceiveCount() const { return count_.load(std::memory_order_relaxed); }
    void ClearBuffer();
    // The service's receive callback: cuts a peer's chunk into frames.
    void OnReceive(const char* peer, const std::uint8_t* bytes, std::uint32_t length);
    // The service's close callback: a connection's unfinished frame ends with it.
    void OnConnectionClosed(const char* peer);

    // The running server, or null in client mode or before a start. Holding
    // it keeps the object alive, even across a reset on another thread.
    std::shared_ptr<TcpServer> server() const;
    bool has_service() const { return service() != nullptr; }
    std::vector<PendingFrame> pending() const;

    // Reference values: set by the host before VCI_StartCAN.
    std::uint32_t type;
    std::uint32_t index;
    std::string dest_ip;
    std::uint16_t dest_port = 0;
    std::uint32_t work_mode = 0;
    std::uint16_t local_port = 0;

private:
    void Enqueue(const VciCanFrame* frames, std::size_t n);
    std::shared_ptr<IService> service() const;
    // Takes the service out (it stays alive while a sender still holds it) and stops it.
    bool StopService();
    void ClearPending();

    std::deque<VciCanFrame> queue_;
    std::atomic<std::uint32_t> count_{0};
    mutable std::mutex queue_lock_;

    // Start, reset and close, one at a time (they may take long: a connect).
    std::mutex lifecycle_lock_;
    bool closed_ = false;
    // Guards only the pointer: host threads copy it and use the copy, so a
    // reset or close on another thread never frees a service in use.
    mutable std::mutex service_lock_;
    std::shared_ptr<IService> service_;

    // Unfinished frames per peer; OnReceive and connection ends meet here.
    mutable std::mutex pending_lock_;
    std::vector<PendingFrame> pending_;
};

}  // namespace varlo
