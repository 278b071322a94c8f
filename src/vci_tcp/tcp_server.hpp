// The server service: listens on the local port, accepts any number of
// converters, reads every one of them and sends each payload to all.
#pragma once

#include "bounded_send.hpp"
#include "service.hpp"
#include "socket_endpoint.hpp"

#include <atomic>
#include <memory>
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
    // One accepted converter. A sender may still be using the socket when the
    // client leaves the list: leaving shuts the connection down at once, and
    // the socket is closed when the last user lets go of it, so its handle
    // cannot be reused under a sender's feet.
    struct Client {
        SocketEndpoint endpoint;
        explicit Client(const SocketEndpoint& e) : endpoint(e) {}
        ~Client() { endpoint.Close(); }
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;
    };
    using ClientList = std::vector<std::shared_ptr<Client>>;

    void AcceptLoop();
    void ReceiveLoop();
    // Under the client-list lock: takes the client out of the list and ends its connection.
    void Drop(ClientList::iterator it);

    std::uint16_t port_;
    int backlog_;
    SocketEndpoint listener_;
    std::thread accepter_;
    std::thread receiver_;
    std::atomic<bool> stop_{false};
    ClientList clients_;
    std::recursive_mutex clients_lock_;
    // Never held together with the client-list lock while bytes are written.
    SendTurn send_turn_;
};

}  // namespace varlo
