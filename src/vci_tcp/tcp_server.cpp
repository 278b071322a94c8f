#include "tcp_server.hpp"

#include "bounded_send.hpp"
#include "log_file.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace varlo {

namespace {
constexpr int kReceiveBuffer = 1024;
constexpr int kSliceMs = 100;
constexpr int kIdleMs = 1;
constexpr unsigned kAcceptRetryMs = 10;
constexpr unsigned kPollErrorPauseMs = 1000;

bool StartThread(std::thread& thread, auto&& body) {
    try {
        thread = std::thread(std::forward<decltype(body)>(body));
        return true;
    } catch (const std::system_error& e) {
        VARLO_ERROR("create thread failed! %s \n", e.what());
        return false;
    }
}
}  // namespace

TcpServer::TcpServer(std::uint16_t port, int backlog) : port_(port), backlog_(backlog) {}

TcpServer::~TcpServer() { Stop(); }

bool TcpServer::Start() {
    Stop();
    if (!listener_.Open()) return false;
    if (!listener_.Bind(port_) || !listener_.Listen(backlog_)) return false;
    stop_ = false;
    if (!StartThread(accepter_, [this] { AcceptLoop(); })) return false;
    if (!StartThread(receiver_, [this] { ReceiveLoop(); })) return false;
    VARLO_INFO("Tcp server %s:%d started.\n", listener_.ip, static_cast<int>(listener_.port));
    return true;
}

bool TcpServer::Stop() {
    stop_ = true;
    {
        // Wakes a sender that waits for one of them; the sockets close once
        // no thread uses them any more.
        std::lock_guard hold(clients_lock_);
        for (const auto& client : clients_) os::shutdown(client->endpoint.handle);
    }
    // Both threads wait in short slices and notice the flag by themselves.
    if (accepter_.joinable()) accepter_.join();
    if (receiver_.joinable()) receiver_.join();
    {
        std::lock_guard hold(clients_lock_);
        clients_.clear();
    }
    listener_.Close();
    return true;
}

void TcpServer::Drop(ClientList::iterator it) {
    os::shutdown((*it)->endpoint.handle);
    char peer[64];
    (*it)->endpoint.PeerText(peer);
    clients_.erase(it);
    ConnectionClosed(peer);
}

bool TcpServer::Send(const std::uint8_t* bytes, std::int32_t length) {
    // A sender waiting here waits behind one that waits for a converter:
    // within the bound, that one has finished or dropped the converter.
    const HeldTurn turn(send_turn_, std::chrono::milliseconds(2 * kSendBoundMs));
    ClientList receivers;
    {
        std::lock_guard hold(clients_lock_);
        receivers = clients_;
    }
    if (receivers.empty()) return false;
    VARLO_INFO("TCP send %d bytes to %d clients ...\n", static_cast<int>(length), static_cast<int>(receivers.size()));
    if (!turn) {
        VARLO_ERROR("TCP send failed, another send is still waiting!\n");
        return false;
    }
    // No lock is held while the bytes go out: a converter that stops reading
    // holds neither the other converters nor reception, accepting or queries.
    std::vector<SendTarget> targets;
    targets.reserve(receivers.size());
    for (const auto& client : receivers) targets.push_back(SendTarget{client->endpoint.handle});
    SendWithin(targets, bytes, length, kSendBoundMs);
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        const SocketEndpoint& client = receivers[i]->endpoint;
        if (Complete(targets[i], length)) continue;
        if (targets[i].failed) {
            // It stays in the list until its next receive shows the break.
            VARLO_ERROR("TCP send to %s:%d failed!\n", client.ip, static_cast<int>(client.port));
            continue;
        }
        std::lock_guard hold(clients_lock_);
        const auto it = std::find(clients_.begin(), clients_.end(), receivers[i]);
        if (it == clients_.end()) continue;  // already gone
        VARLO_ERROR("TCP send to %s:%d timed out after %u ms, client dropped!\n", client.ip,
                    static_cast<int>(client.port), kSendBoundMs);
        Drop(it);
    }
    return true;
}

bool TcpServer::RemoveClient(os::Handle handle) {
    std::lock_guard hold(clients_lock_);
    const auto it = std::find_if(clients_.begin(), clients_.end(),
                                 [handle](const auto& c) { return c->endpoint.handle == handle; });
    if (it == clients_.end()) return false;
    VARLO_INFO("Remove client %s:%d.\n", (*it)->endpoint.ip, static_cast<int>((*it)->endpoint.port));
    Drop(it);
    return true;
}

std::size_t TcpServer::ClientCount() {
    std::lock_guard hold(clients_lock_);
    return clients_.size();
}

bool TcpServer::ClientAt(std::size_t index, SocketEndpoint& out) {
    std::lock_guard hold(clients_lock_);
    if (index >= clients_.size()) return false;
    out = clients_[index]->endpoint;
    return true;
}

void TcpServer::AcceptLoop() {
    std::vector<os::Handle> ready;
    while (!stop_) {
        const os::Handle listening = listener_.handle;
        if (os::poll_readable({&listening, 1}, ready, kSliceMs) <= 0) continue;
        SocketEndpoint client = listener_.Accept();
        if (!client.valid()) {
            os::sleep_ms(kAcceptRetryMs);
            continue;
        }
        // A converter that vanishes without closing is found out like in client mode.
        EnableKeepAlive(client.handle);
        std::lock_guard hold(clients_lock_);
        clients_.push_back(std::make_shared<Client>(client));
        VARLO_INFO("Client %s:%d connected.\n", client.ip, static_cast<int>(client.port));
    }
}

void TcpServer::ReceiveLoop() {
    std::uint8_t buffer[kReceiveBuffer];
    char peer[64];
    std::vector<os::Handle> handles;
    std::vector<os::Handle> ready;
    while (!stop_) {
        handles.clear();
        {
            std::lock_guard hold(clients_lock_);
            for (const auto& client : clients_) handles.push_back(client->endpoint.handle);
        }
        if (handles.empty()) {
            os::sleep_ms(kIdleMs);
            continue;
        }
        // Every client is watched, however many there are.
        const int n = PollEndpoints(handles, ready, kIdleMs);
        if (n < 0) {
            for (unsigned waited = 0; waited < kPollErrorPauseMs && !stop_; waited += kSliceMs) os::sleep_ms(kSliceMs);
            continue;
        }
        for (const os::Handle handle : ready) {
            if (stop_) break;  // Stop() has shut every connection down
            std::lock_guard hold(clients_lock_);
            const auto it = std::find_if(clients_.begin(), clients_.end(),
                                         [handle](const auto& c) { return c->endpoint.handle == handle; });
            if (it == clients_.end()) continue;
            const SocketEndpoint& client = (*it)->endpoint;
            const int got = client.Receive(buffer, kReceiveBuffer);
            if (got == 0) continue;
            if (got < 0) {
                VARLO_INFO("%s:%d disconnected.\n", client.ip, static_cast<int>(client.port));
                Drop(it);
                continue;
            }
            VARLO_INFO("TCP recv %d bytes from %s:%d.\n", got, client.ip, static_cast<int>(client.port));
            if (on_receive_) {
                client.PeerText(peer);
                try {
                    on_receive_(peer, buffer, got);
                } catch (...) {
                    // A frame lost to a failed allocation is lost like one from a full queue.
                }
            }
        }
    }
}

}  // namespace varlo
