#pragma once
// IostreamRbuffer: base of packet-oriented streams. Whole chunks that arrive
// (read_low) are kept in a read-ahead buffer and handed out in any sizes.
#include <cstddef>
#include <optional>

#include "toolkit/rbuffer.hpp"
#include "transport/iostream.hpp"

namespace qzbp {

class IostreamRbuffer : public Iostream {
public:
    // Up to `rlen` bytes from the read-ahead when it holds any; otherwise one
    // read_low(), whose chunk is kept and handed out (null when nothing came).
    std::optional<Bytes> read(std::size_t rlen = 1) override;
    void flush_input() override { rb_.clear(); }

    std::size_t buffered() const { return rb_.size(); }

protected:
    // The next chunk that arrived, or empty or null when none did.
    virtual std::optional<Bytes> read_low() = 0;

    RBuffer rb_;
};

}  // namespace qzbp
