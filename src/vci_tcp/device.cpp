#include "device.hpp"

#include "log_file.hpp"
#include "platform.hpp"
#include "tcp_client.hpp"
#include "tcp_server.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace varlo {

namespace {

// Receive times count from the first frame the process decodes: the first
// call of this function takes the time base, so that frame's time is 0.
std::uint32_t ReceiveTimestamp() {
    const std::uint32_t now = os::tick_ms();
    static const std::uint32_t base = now;
    return (now - base) * 10u;
}

constexpr unsigned kReceivePollMs = 10;
// Frames delivered per hold of the queue lock.
constexpr std::size_t kDeliverBatch = 256;

}  // namespace

Device::Device(std::uint32_t type_, std::uint32_t index_) : type(type_), index(index_) {}

Device::~Device() {
    // No receive thread may call OnReceive once the queue is gone.
    StopService();
}

std::shared_ptr<IService> Device::service() const {
    std::lock_guard hold(service_lock_);
    return service_;
}

bool Device::StopService() {
    std::shared_ptr<IService> old;
    {
        std::lock_guard hold(service_lock_);
        old.swap(service_);
    }
    if (!old) return false;
    // Ends its threads and wakes a sender that still holds it; the sender's
    // copy keeps the object alive until that send has returned.
    old->Stop();
    return true;
}

void Device::ClearPending() {
    std::lock_guard hold(pending_lock_);
    pending_.clear();
}

bool Device::Start() {
    std::lock_guard lifecycle(lifecycle_lock_);
    if (closed_) return false;
    // The old connections end, and what they left unfinished with them.
    StopService();
    ClearPending();
    std::shared_ptr<IService> fresh;
    if (work_mode == kServerMode) {
        VARLO_INFO("Tcp server mode.\n");
        fresh = std::make_shared<TcpServer>(local_port, TcpServer::kBacklog);
    } else {
        VARLO_INFO("Tcp client mode.\n");
        fresh = std::make_shared<TcpClient>(dest_ip, dest_port);
    }
    fresh->SetReceiveCallback([this](const char* peer, const std::uint8_t* bytes, std::int32_t length) {
        if (length > 0) OnReceive(peer, bytes, static_cast<std::uint32_t>(length));
    });
    fresh->SetCloseCallback([this](const char* peer) { OnConnectionClosed(peer); });
    const bool started = fresh->Start();
    // A service whose start failed stays installed until the next start, reset or close.
    std::lock_guard hold(service_lock_);
    service_ = std::move(fresh);
    return started;
}

bool Device::Reset() {
    std::lock_guard lifecycle(lifecycle_lock_);
    if (!StopService()) return false;
    ClearPending();
    return true;
}

void Device::Close() {
    std::lock_guard lifecycle(lifecycle_lock_);
    closed_ = true;
    StopService();
    ClearPending();
    ClearBuffer();
}

std::shared_ptr<TcpServer> Device::server() const { return std::dynamic_pointer_cast<TcpServer>(service()); }

std::vector<PendingFrame> Device::pending() const {
    std::lock_guard hold(pending_lock_);
    return pending_;
}

std::uint32_t Device::Transmit(const VciCanFrame* frames, std::uint32_t count) {
    if (count == 0) return 0;
    const std::shared_ptr<IService> sender = service();
    if (!sender) return 0;
    std::uint8_t buffer[kTransmitBatch * kWireFrameSize];
    std::uint32_t sent = 0;
    while (sent < count) {
        const std::uint32_t batch = std::min(kTransmitBatch, count - sent);
        for (std::uint32_t i = 0; i < batch; ++i) EncodeWireFrame(frames[sent + i], buffer + i * kWireFrameSize);
        if (!sender->Send(buffer, static_cast<std::int32_t>(batch * kWireFrameSize))) break;
        sent += batch;
    }
    return sent;
}

void Device::Enqueue(const VciCanFrame* frames, std::size_t n) {
    if (n == 0) return;
    std::lock_guard hold(queue_lock_);
    for (std::size_t i = 0; i < n; ++i) {
        if (queue_.size() >= kQueueCapacity) queue_.pop_front();  // the oldest frame gives way
        queue_.push_back(frames[i]);
    }
    count_.store(static_cast<std::uint32_t>(queue_.size()), std::memory_order_relaxed);
}

void Device::OnReceive(const char* peer, const std::uint8_t* bytes, std::uint32_t length) {
    // A chunk of at most this many frames is decoded on the stack and queued at once.
    constexpr std::size_t kStackFrames = 80;
    VciCanFrame decoded[kStackFrames];
    std::size_t ready = 0;
    // Taken at the chunk's first complete frame: a chunk that completes none
    // leaves the process's time base alone.
    std::optional<std::uint32_t> stamp;
    const auto flush = [&] {
        Enqueue(decoded, ready);
        ready = 0;
    };
    const auto decode = [&](const std::uint8_t* wire) {
        if (!stamp) stamp = ReceiveTimestamp();
        decoded[ready++] = DecodeWireFrame(wire, *stamp);
        if (ready == kStackFrames) flush();
    };

    std::lock_guard hold(pending_lock_);

    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [peer](const PendingFrame& p) { return std::strncmp(p.peer, peer, sizeof p.peer) == 0; });
    const bool had_pending = it != pending_.end();
    if (had_pending) {
        const std::uint32_t missing = static_cast<std::uint32_t>(kWireFrameSize) - it->count;
        if (length < missing) {
            std::memcpy(it->bytes + it->count, bytes, length);
            it->count += length;
            return;
        }
        std::memcpy(it->bytes + it->count, bytes, missing);
        decode(it->bytes);
        it->count = 0;
        bytes += missing;
        length -= missing;
    }
    while (length >= kWireFrameSize) {
        decode(bytes);
        bytes += kWireFrameSize;
        length -= static_cast<std::uint32_t>(kWireFrameSize);
    }
    flush();
    if (length > 0) {
        if (!had_pending) {
            PendingFrame fresh;
            std::memcpy(fresh.peer, peer, strnlen(peer, sizeof fresh.peer));
            pending_.push_back(fresh);
            it = pending_.end() - 1;
        }
        std::memcpy(it->bytes, bytes, length);
        it->count = length;
    } else if (had_pending) {
        pending_.erase(it);
    }
}

std::uint32_t Device::Receive(VciCanFrame* frames, std::uint32_t capacity, std::int32_t wait_ms) {
    if (ReceiveCount() == 0 && wait_ms <= 0) return 0;
    if (wait_ms > 0) {
        const std::int64_t rounds = (static_cast<std::int64_t>(wait_ms) + kReceivePollMs - 1) / kReceivePollMs;
        for (std::int64_t i = 0; i < rounds && ReceiveCount() < capacity; ++i) os::sleep_ms(kReceivePollMs);
    }
    std::memset(frames, 0, static_cast<std::size_t>(capacity) * sizeof(VciCanFrame));
    const std::uint32_t wanted = std::min(ReceiveCount(), capacity);
    std::uint32_t delivered = 0;
    while (delivered < wanted) {
        std::lock_guard hold(queue_lock_);
        const std::size_t n = std::min<std::size_t>({kDeliverBatch, wanted - delivered, queue_.size()});
        if (n == 0) break;  // emptied meanwhile by ClearBuffer on another thread
        std::copy_n(queue_.begin(), n, frames + delivered);
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        delivered += static_cast<std::uint32_t>(n);
        count_.store(static_cast<std::uint32_t>(queue_.size()), std::memory_order_relaxed);
    }
    return delivered;
}

void Device::OnConnectionClosed(const char* peer) {
    std::lock_guard hold(pending_lock_);
    std::erase_if(pending_, [peer](const PendingFrame& p) { return std::strncmp(p.peer, peer, sizeof p.peer) == 0; });
}

void Device::ClearBuffer() {
    std::lock_guard hold(queue_lock_);
    std::deque<VciCanFrame>().swap(queue_);
    count_.store(0, std::memory_order_relaxed);
}

}  // namespace varlo
