/*
 * Refills the read-ahead only when it is empty, so leftover bytes go out first.
 */
#include "transport/iostream_rbuffer.hpp"

namespace qzbp {

std::optional<Bytes> IostreamRbuffer::read(std::size_t rlen) {
    if (rb_.empty()) {
        const auto chunk = read_low();
        if (chunk && !chunk->empty()) rb_.push(*chunk);
    }
    return rb_.read(rlen);
}

}  // namespace qzbp
