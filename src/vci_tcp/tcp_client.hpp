// The client service: connects to one converter, keeps the connection alive
// and reconnects every second, without limit, whenever it breaks.
#pragma once

#include "bounded_send.hpp"
#include "service.hpp"
#include "socket_endpoint.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace varlo {

class TcpClient final : public IService {
public:
    TcpClient(std::string ip, std::uint16_t port);
    ~TcpClient() override;

    bool Start() override;
    bool Stop() override;
    bool Send(const std::uint8_t* bytes, std::int32_t length) override;

private:
    void ReceiveLoop();
    bool Reconnect();
    bool OpenEndpoint();
    void CloseEndpoint();

    std::string ip_;
    std::uint16_t port_;
    SocketEndpoint endpoint_;
    std::thread receiver_;
    std::atomic<bool> stop_{false};

    SendTurn send_turn_;
    // Senders on host threads use the socket while the receive thread may
    // replace it: a socket is closed only when no send is using it.
    std::mutex socket_lock_;
    std::condition_variable senders_done_;
    int senders_ = 0;
};

}  // namespace varlo
