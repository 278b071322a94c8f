// One TCP connection end: the client's connection, the server's listener or
// one accepted converter.
#pragma once

#include "platform.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace varlo {

struct SocketEndpoint {
    os::Handle handle = os::kNoHandle;
    char ip[32] = {};
    std::uint16_t port = 0;

    bool Open();
    // Connects and switches keep-alive on; `cancelled` may abandon a pending connect.
    bool Connect(const char* ip_text, std::uint16_t port_number, const std::function<bool()>& cancelled = {});
    bool Bind(std::uint16_t port_number);
    bool Listen(int backlog);
    // A new endpoint for the next connection; handle -1 on failure.
    SocketEndpoint Accept() const;
    // > 0: bytes received; 0: nothing to read after all; -1: closed by the peer or failed.
    int Receive(void* buffer, int length) const;
    int Send(const void* bytes, int length) const;
    void Close();
    bool valid() const { return handle != os::kNoHandle; }
    // "ip:port", the name of this peer in receive callbacks.
    void PeerText(char (&out)[64]) const;
};

// Sets the keep-alive of a connected socket and logs the outcome.
void EnableKeepAlive(os::Handle handle);

// Readiness without waiting (or up to `timeout_ms`) over every endpoint's
// handle; the ready handles go to `ready`. Returns their number, or a
// negative value after logging the failure.
int PollEndpoints(std::span<const os::Handle> handles, std::vector<os::Handle>& ready, int timeout_ms);

}  // namespace varlo
