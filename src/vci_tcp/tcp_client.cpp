#include "tcp_client.hpp"

#include "bounded_send.hpp"
#include "log_file.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>

namespace varlo {

namespace {
constexpr int kReceiveBuffer = 1024;
constexpr unsigned kReconnectPauseMs = 1000;
// Waits are cut into slices of this length so that Stop() is noticed.
constexpr int kSliceMs = 100;
}  // namespace

TcpClient::TcpClient(std::string ip, std::uint16_t port) : ip_(std::move(ip)), port_(port) {}

TcpClient::~TcpClient() { Stop(); }

bool TcpClient::OpenEndpoint() {
    SocketEndpoint fresh;
    if (!fresh.Open()) return false;
    std::lock_guard hold(socket_lock_);
    endpoint_ = fresh;
    return true;
}

void TcpClient::CloseEndpoint() {
    std::unique_lock hold(socket_lock_);
    if (!endpoint_.valid()) return;
    // Wake a send that waits for room, then close once no send uses the socket.
    os::shutdown(endpoint_.handle);
    const os::Handle closing = endpoint_.handle;
    endpoint_.handle = os::kNoHandle;
    senders_done_.wait(hold, [this] { return senders_ == 0; });
    os::close(closing);
    endpoint_ = SocketEndpoint{};
}

bool TcpClient::Start() {
    if (ip_.empty()) {
        VARLO_ERROR("TCP connect %s:%d failed, empty dest ip!\n", ip_.c_str(), static_cast<int>(port_));
        return false;
    }
    if (endpoint_.valid() || receiver_.joinable()) Stop();
    if (!OpenEndpoint()) {
        VARLO_ERROR("Init socket failed!\n");
        return false;
    }
    VARLO_INFO("TCP connect %s:%d ...\n", ip_.c_str(), static_cast<int>(port_));
    if (!endpoint_.Connect(ip_.c_str(), port_)) {
        VARLO_ERROR("TCP connect failed!\n");
        return false;
    }
    VARLO_INFO("TCP connect done.\n");
    stop_ = false;
    try {
        receiver_ = std::thread([this] { ReceiveLoop(); });
    } catch (const std::system_error& e) {
        VARLO_ERROR("create thread failed! %s \n", e.what());
        return false;
    }
    return true;
}

bool TcpClient::Stop() {
    stop_ = true;
    if (receiver_.joinable() && receiver_.get_id() != std::this_thread::get_id()) receiver_.join();
    CloseEndpoint();
    return true;
}

bool TcpClient::Send(const std::uint8_t* bytes, std::int32_t length) {
    VARLO_INFO("TCP send %d bytes ...\n", static_cast<int>(length));
    // A sender that waits here waits behind one that waits for the converter:
    // within the bound, that one has either finished or dropped the connection.
    const HeldTurn turn(send_turn_, std::chrono::milliseconds(2 * kSendBoundMs));
    if (!turn) {
        VARLO_ERROR("TCP send failed!\n");
        return false;
    }
    os::Handle handle;
    {
        std::lock_guard hold(socket_lock_);
        handle = endpoint_.handle;
        if (handle != os::kNoHandle) ++senders_;
    }
    if (handle == os::kNoHandle) {
        VARLO_ERROR("TCP send failed, not connect!\n");
        return false;
    }
    SendTarget target{handle};
    SendWithin({&target, 1}, bytes, length, kSendBoundMs);
    const bool timed_out = !target.failed && !Complete(target, length);
    {
        std::lock_guard hold(socket_lock_);
        // A converter that takes nothing for so long is treated as gone (and a
        // payload cut short would shift every later frame): the receive
        // thread sees the connection end and reconnects.
        if (timed_out && endpoint_.handle == handle) os::shutdown(handle);
        if (--senders_ == 0) senders_done_.notify_all();
    }
    if (timed_out)
        VARLO_ERROR("TCP send to %s:%d timed out after %u ms, connection dropped!\n", ip_.c_str(),
                    static_cast<int>(port_), kSendBoundMs);
    if (!Complete(target, length)) {
        VARLO_ERROR("TCP send failed!\n");
        return false;
    }
    return true;
}

bool TcpClient::Reconnect() {
    VARLO_INFO("TCP reconnect %s:%d ...\n", ip_.c_str(), static_cast<int>(port_));
    CloseEndpoint();
    if (!OpenEndpoint()) {
        VARLO_ERROR("Init socket failed!\n");
        return false;
    }
    if (!endpoint_.Connect(ip_.c_str(), port_, [this] { return stop_.load(); })) {
        VARLO_ERROR("Failed to reconnect!\n");
        return false;
    }
    VARLO_INFO("TCP reconnect done.\n");
    return true;
}

void TcpClient::ReceiveLoop() {
    std::uint8_t buffer[kReceiveBuffer];
    char peer[64];
    std::snprintf(peer, sizeof peer, "%s:%d", ip_.c_str(), static_cast<int>(port_));
    std::vector<os::Handle> ready;
    while (!stop_) {
        // This thread is the only one that replaces the socket while it runs.
        const os::Handle handle = endpoint_.handle;
        const int n = handle == os::kNoHandle ? -1 : os::poll_readable({&handle, 1}, ready, kSliceMs);
        if (n == 0) continue;
        const int got = n > 0 ? endpoint_.Receive(buffer, kReceiveBuffer) : -1;
        if (got == 0) continue;
        if (got > 0) {
            VARLO_INFO("TCP recv %d bytes\n", got);
            if (on_receive_) {
                try {
                    on_receive_(peer, buffer, got);
                } catch (...) {
                    // Nothing may end this thread but Stop(): a frame lost to a
                    // failed allocation is lost like one from a full queue.
                }
            }
            continue;
        }
        // What this connection left unfinished is not continued by the next one.
        ConnectionClosed(peer);
        for (;;) {
            if (stop_) break;
            if (Reconnect()) break;
            for (unsigned waited = 0; waited < kReconnectPauseMs && !stop_; waited += kSliceMs) os::sleep_ms(kSliceMs);
        }
    }
    VARLO_INFO("TCP recv loop exit. \n");
}

}  // namespace varlo
