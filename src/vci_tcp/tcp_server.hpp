// The server service: listens on the local port, accepts any number of
// converters, reads every one of them and sends each payload to all.
#pragma once

#include "service.hpp"
#include "socket_endpoint.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace varlo {

class TcpServer final : public IService {
public:
    static constexpr int kBacklog = 100;

    TcpServer(std::uint16_t port, int backlog);
    ~TcpServer() override;

    bool Start() override;
    bool Stop() override;
    bool Send(const std::uint8_t* bytes, std::int32_t length) override;

    // Closes and forgets the first client with this handle; false when none has it.
    bool RemoveClient(os::Handle handle);
    std::size_t ClientCount();
    // A copy of the client at `index` in order of acceptance.
    bool ClientAt(std::size_t index, SocketEndpoint& out);

private:
    void AcceptLoop();
    void ReceiveLoop();

    std::uint16_t port_;
    int backlog_;
    SocketEndpoint listener_;
    std::thread accepter_;
    std::thread receiver_;
    std::atomic<bool> stop_{false};
    std::vector<SocketEndpoint> clients_;
    std::recursive_mutex clients_lock_;
};

}  // namespace varlo
