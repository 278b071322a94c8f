#include "tcp_server.hpp"

#include "log_file.hpp"

#include <algorithm>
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
    // Both threads wait in short slices and notice the flag by themselves;
    // sockets are closed once no thread can use them any more.
    if (accepter_.joinable()) accepter_.join();
    if (receiver_.joinable()) receiver_.join();
    {
        std::lock_guard hold(clients_lock_);
        for (SocketEndpoint& client : clients_) client.Close();
        clients_.clear();
    }
    listener_.Close();
    return true;
}

bool TcpServer::Send(const std::uint8_t* bytes, std::int32_t length) {
    std::lock_guard hold(clients_lock_);
    if (clients_.empty()) return false;
    VARLO_INFO("TCP send %d bytes to %d clients ...\n", static_cast<int>(length),
               static_cast<int>(clients_.size()));
    for (const SocketEndpoint& client : clients_)
        if (client.Send(bytes, length) != length)
            VARLO_ERROR("TCP send to %s:%d failed!\n", client.ip, static_cast<int>(client.port));
    return true;
}

bool TcpServer::RemoveClient(os::Handle handle) {
    std::lock_guard hold(clients_lock_);
    const auto it = std::find_if(clients_.begin(), clients_.end(),
                                 [handle](const SocketEndpoint& c) { return c.handle == handle; });
    if (it == clients_.end()) return false;
    VARLO_INFO("Remove client %s:%d.\n", it->ip, static_cast<int>(it->port));
    it->Close();
    clients_.erase(it);
    return true;
}

std::size_t TcpServer::ClientCount() {
    std::lock_guard hold(clients_lock_);
    return clients_.size();
}

bool TcpServer::ClientAt(std::size_t index, SocketEndpoint& out) {
    std::lock_guard hold(clients_lock_);
    if (index >= clients_.size()) return false;
    out = clients_[index];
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
        std::lock_guard hold(clients_lock_);
        clients_.push_back(client);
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
            for (const SocketEndpoint& client : clients_) handles.push_back(client.handle);
        }
        if (handles.empty()) {
            os::sleep_ms(kIdleMs);
            continue;
        }
        // Every client is watched, however many there are.
        const int n = PollEndpoints(handles, ready, kIdleMs);
        if (n < 0) {
            for (unsigned waited = 0; waited < kPollErrorPauseMs && !stop_; waited += kSliceMs)
                os::sleep_ms(kSliceMs);
            continue;
        }
        for (const os::Handle handle : ready) {
            std::lock_guard hold(clients_lock_);
            const auto it = std::find_if(clients_.begin(), clients_.end(),
                                         [handle](const SocketEndpoint& c) { return c.handle == handle; });
            if (it == clients_.end()) continue;
            const int got = it->Receive(buffer, kReceiveBuffer);
            if (got < 0) {
                VARLO_INFO("%s:%d disconnected.\n", it->ip, static_cast<int>(it->port));
                it->Close();
                clients_.erase(it);
                continue;
            }
            VARLO_INFO("TCP recv %d bytes from %s:%d.\n", got, it->ip, static_cast<int>(it->port));
            if (on_receive_) {
                it->PeerText(peer);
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
