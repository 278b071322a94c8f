/*
 * Turns packet exchange with one device into byte reads: take serves both read and read_len and
 * asks the client for a packet only when the buffer is short; after close, any use of the client
 * throws ConnectionError.
 */
#include "ovis/iostream_ovis.hpp"

#include "toolkit/errors.hpp"

namespace qzbp {

IostreamOvis::IostreamOvis(OvisClient& client, std::shared_ptr<OvisDevice> device)
    : client_(&client), device_(std::move(device)) {
    if (!device_) throw ValueError("IostreamOvis: no device");
}

OvisClient& IostreamOvis::client() {
    if (!client_) throw ConnectionError("IostreamOvis: stream is closed");
    return *client_;
}

void IostreamOvis::write(ByteView data) { client().send_data(*device_, data); }

// A 10-byte packet answers a read of 4 and leaves 6 buffered, so the next read of 4 needs no
// packet.
std::optional<Bytes> IostreamOvis::take(std::size_t rlen, double timeout_ms) {
    if (rb_.size() < rlen) {
        if (auto payload = client().recv_data(*device_, timeout_ms)) rb_.push(*payload);
    }
    return rb_.read(rlen);
}

std::optional<Bytes> IostreamOvis::read(std::size_t rlen) { return take(rlen, 100); }

Bytes IostreamOvis::read_len(std::size_t rlen, double timeout_ms) {
    auto got = take(rlen, timeout_ms);
    return got ? std::move(*got) : Bytes{};
}

void IostreamOvis::flush_input() {
    rb_.clear();
    client().iostream().flush_input();
}

}  // namespace qzbp
