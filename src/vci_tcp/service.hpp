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

    virtual ~IService() = default;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    virtual bool Send(const std::uint8_t* bytes, std::int32_t length) = 0;

    void SetReceiveCallback(ReceiveCallback callback) { on_receive_ = std::move(callback); }

protected:
    ReceiveCallback on_receive_;
};

}  // namespace varlo
