/*
 * Runs one background thread that accepts connections and reads from them, while callers connect,
 * send, drop and wait from their own threads. Both sides meet in the connection list, the closing
 * list and the received bytes, which lock_ guards; changed_ is notified when connections or bytes
 * change, so the Wait methods wake up. A dropped socket is shut down or marked for reset, then
 * left on the closing list, because the thread may still be polling or reading it. Connecting and
 * Send's socket calls happen without the lock, so a slow peer does not hold up the reading.
 */
#include "converter.hpp"

#include <algorithm>
#include <chrono>

namespace varlo::sim {

namespace {
// The longest one poll waits, and so about how long an idle loop takes to notice a new connection,
// a handle to close or the stop flag.
constexpr int kSliceMs = 10;
}

// The caller provides 13 bytes. The identifier goes high byte first and the data counts up from
// its low byte, wrapping at 256: 291 (0x123) gives 88 00 00 01 23, then 23 24 up to 2A.
void MakeWireFrame(std::uint32_t id, std::uint8_t* out) {
    out[0] = 0x88;
    out[1] = static_cast<std::uint8_t>(id >> 24);
    out[2] = static_cast<std::uint8_t>(id >> 16);
    out[3] = static_cast<std::uint8_t>(id >> 8);
    out[4] = static_cast<std::uint8_t>(id);
    for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<std::uint8_t>(id + i);
}

Converter::Converter(ConverterOptions options) : options_(options), random_(options.seed) {
    os::net_startup();
    // Started in the body, when all members are built, since Loop uses them at once.
    thread_ = std::thread([this] { Loop(); });
}

Converter::~Converter() {
    // The thread is joined first. After that nothing else empties closing_, so the handles queued
    // by StopListening and DropAll are closed here, before the network is shut down.
    stop_ = true;
    thread_.join();
    StopListening();
    DropAll();
    for (const os::Handle h : closing_) os::close(h);
    os::net_cleanup();
}

bool Converter::Listen(const std::string& ip, std::uint16_t port) {
    std::uint32_t address = 0;
    if (!os::parse_ipv4(ip.c_str(), address)) return false;
    const os::Handle h = os::tcp_open();
    if (h == os::kNoHandle) return false;
    // bind_any would also take foreign interfaces: bind the given address only.
    if (!os::bind_to(h, address, port) || !os::listen(h, 128)) {
        os::close(h);
        return false;
    }
    std::lock_guard hold(lock_);
    listener_ = h;
    // Asks the socket for its port, since the port passed in may have been 0.
    listen_port_ = os::local_port(h);
    return true;
}

void Converter::StopListening() {
    std::lock_guard hold(lock_);
    if (listener_ == os::kNoHandle) return;
    // Refuses new connections at once (Linux); closed by the I/O thread.
    os::shutdown(listener_);
    closing_.push_back(listener_);
    listener_ = os::kNoHandle;
}

bool Converter::Connect(const std::string& ip, std::uint16_t port, std::uint16_t local_port) {
    std::uint32_t address = 0;
    if (!os::parse_ipv4(ip.c_str(), address)) return false;
    const os::Handle h = os::tcp_open();
    if (h == os::kNoHandle) return false;
    if ((local_port != 0 && !os::bind_to(h, address, local_port)) || !os::connect(h, address, port)) {
        os::close(h);
        return false;
    }
    std::lock_guard hold(lock_);
    peers_.push_back({h});
    changed_.notify_all();
    return true;
}

std::size_t Converter::Peers() {
    std::lock_guard hold(lock_);
    return peers_.size();
}

bool Converter::WaitPeers(std::size_t n, int timeout_ms) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return peers_.size() >= n; });
}

std::uint16_t Converter::PeerLocalPort(std::size_t peer) {
    std::lock_guard hold(lock_);
    return peer < peers_.size() ? os::local_port(peers_[peer].handle) : 0;
}

// Repeats until all bytes are taken, as one send may accept fewer than offered. With split, each
// piece is a random 1 to all remaining bytes: 13 bytes and a draw of 5 leave 8 for the next draw.
// On false, some bytes may already have gone out.
bool Converter::SendOn(os::Handle handle, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        std::size_t piece = bytes.size();
        if (options_.split) piece = std::uniform_int_distribution<std::size_t>(1, bytes.size())(random_);
        const int n = os::send(handle, bytes.data(), static_cast<int>(piece));
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool Converter::Send(std::size_t peer, std::span<const std::uint8_t> bytes) {
    os::Handle handle;
    {
        std::lock_guard hold(lock_);
        if (peer >= peers_.size()) return false;
        handle = peers_[peer].handle;
    }
    return SendOn(handle, bytes);
}

// Works in batches of 100, the last one shorter: 250 frames go as 100, 100 and 50. Due times count
// from the start, so at 2000 frames a second batches are due every 50 ms and a late one is
// followed without delay until the pace is regained.
bool Converter::Generate(std::size_t peer, std::uint64_t count, double rate, std::uint32_t first_id) {
    constexpr std::size_t kBatch = 100;
    Bytes buffer(kBatch * 13);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t done = 0; done < count;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, count - done));
        for (std::size_t i = 0; i < n; ++i)
            MakeWireFrame(static_cast<std::uint32_t>(first_id + done + i), &buffer[i * 13]);
        if (rate > 0) {
            // Hold the pace: frame `done` is due at done / rate seconds.
            const auto due = start + std::chrono::duration<double>(static_cast<double>(done) / rate);
            std::this_thread::sleep_until(due);
        }
        if (!Send(peer, {buffer.data(), n * 13})) return false;
        done += n;
    }
    return true;
}

// The connection is shut down at once; the I/O thread, which may be reading
// it, closes it before its next wait.
void Converter::Drop(std::size_t peer, bool reset) {
    std::lock_guard hold(lock_);
    if (peer >= peers_.size()) return;
    // With reset there is no shutdown here: the connection ends when the I/O thread closes the
    // handle.
    if (reset) os::set_abortive_close(peers_[peer].handle);
    else os::shutdown(peers_[peer].handle);
    closing_.push_back(peers_[peer].handle);
    peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(peer));
    changed_.notify_all();
}

void Converter::DropAll() {
    std::lock_guard hold(lock_);
    for (const Peer& p : peers_) {
        os::shutdown(p.handle);
        closing_.push_back(p.handle);
    }
    peers_.clear();
    changed_.notify_all();
}

bool Converter::WaitReceived(std::uint64_t bytes, int timeout_ms) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                             [&] { return received_count_.load() >= bytes; });
}

// Returns a copy. Bytes of several connections are mixed in the order they were read, and with
// keep_received off it is empty.
Bytes Converter::Received() {
    std::lock_guard hold(lock_);
    return received_;
}

void Converter::Loop() {
    std::vector<os::Handle> handles;
    std::vector<os::Handle> ready;
    std::uint8_t buffer[65536];
    while (!stop_) {
        os::Handle listener;
        handles.clear();
        {
            std::lock_guard hold(lock_);
            // Closed at this point because the thread is neither polling nor reading, and the
            // handle list is rebuilt right after.
            for (const os::Handle h : closing_) os::close(h);
            closing_.clear();
            listener = listener_;
            if (listener != os::kNoHandle) handles.push_back(listener);
            if (options_.read)
                for (const Peer& p : peers_) handles.push_back(p.handle);
        }
        if (os::poll_readable(handles, ready, kSliceMs) <= 0) {
            // With nothing to poll, the sleep keeps the loop from spinning.
            if (handles.empty()) os::sleep_ms(kSliceMs);
            continue;
        }
        for (const os::Handle h : ready) {
            if (h == listener) {
                char ip[32];
                std::uint16_t port = 0;
                const os::Handle peer = os::accept(listener, ip, port);
                if (peer == os::kNoHandle) continue;
                std::lock_guard hold(lock_);
                peers_.push_back({peer});
                changed_.notify_all();
                continue;
            }
            const int n = os::recv(h, buffer, sizeof buffer);
            std::lock_guard hold(lock_);
            const auto it = std::find_if(peers_.begin(), peers_.end(), [h](const Peer& p) { return p.handle == h; });
            // The connection was dropped during the read. Its handle is already in closing_, so
            // closing it here would close it twice.
            if (it == peers_.end()) continue;
            if (n <= 0) {
                os::close(h);
                peers_.erase(it);
                changed_.notify_all();
                continue;
            }
            if (options_.keep_received) received_.insert(received_.end(), buffer, buffer + n);
            received_count_ += static_cast<std::uint64_t>(n);
            // lock_ is held here, so this must be SendOn: Send would lock the same mutex again and
            // deadlock.
            if (options_.echo) SendOn(h, {buffer, static_cast<std::size_t>(n)});
            changed_.notify_all();
        }
    }
}

}  // namespace varlo::sim
