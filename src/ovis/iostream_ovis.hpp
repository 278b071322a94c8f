#pragma once
// IostreamOvis: the byte stream to one device through an OvisClient. Writes
// become data packets to the device's MAC; reads hand up the payloads of the
// device's data packets, at most one packet per call.
#include <cstddef>
#include <memory>
#include <optional>

#include "ovis/ovis_client.hpp"
#include "toolkit/rbuffer.hpp"
#include "transport/iostream.hpp"

namespace qzbp {

class IostreamOvis : public Iostream {
public:
    // The client is not owned: it must outlive this stream (or close() it first).
    IostreamOvis(OvisClient& client, std::shared_ptr<OvisDevice> device);

    void write(ByteView data) override;
    // `rlen` bytes when the read-ahead holds them; otherwise what it holds
    // topped up by at most one data packet (100 ms); null when nothing.
    std::optional<Bytes> read(std::size_t rlen = 1) override;
    // As read, waiting up to `timeout_ms` for the one packet: may return
    // fewer than `rlen` bytes.
    Bytes read_len(std::size_t rlen, double timeout_ms) override;
    void flush_input() override;
    // Forgets the client; the transport stream stays open.
    void close() override { client_ = nullptr; }

    const std::shared_ptr<OvisDevice>& device() const { return device_; }

private:
    std::optional<Bytes> take(std::size_t rlen, double timeout_ms);
    OvisClient& client();

    OvisClient* client_;
    std::shared_ptr<OvisDevice> device_;
    RBuffer rb_;
};

}  // namespace qzbp
