// A started device's TCP service: a client toward one converter or a server
// for many. Payloads are opaque bytes; received ones go to the callback.
#pragma once

#include <cstdint>
#include <functional>

namespace varlo {

class IService {
public:
    // Peer text ("ip:port"), the bytes and their count.
    using ReceiveCallback = std::function<void(const char* peer, const std::uint8_t* bytes, std::int32_t length)>;
    // Peer text of a connection that ended while the service ran.
    using CloseCallback = std::function<void(const char* peer)>;

    virtual ~IService() = default;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    virtual bool Send(const std::uint8_t* bytes, std::int32_t length) = 0;

    // Both are installed before Start() and never changed while it runs.
    void SetReceiveCallback(ReceiveCallback callback) { on_receive_ = std::move(callback); }
    void SetCloseCallback(CloseCallback callback) { on_close_ = std::move(callback); }

protected:
    void ConnectionClosed(const char* peer) {
        if (on_close_) on_close_(peer);
    }

    ReceiveCallback on_receive_;
    CloseCallback on_close_;
};

}  // namespace varlo
