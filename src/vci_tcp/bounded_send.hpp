// Sending one payload to one or more connections without ever waiting longer
// than a bound: a peer that stops reading holds the sender for at most that
// long, and every other peer is served meanwhile.
#pragma once

#include "platform.hpp"

#include <cstdint>
#include <span>

namespace varlo {

// How long a send may wait for a peer to make room.
inline constexpr unsigned kSendBoundMs = 1000;

struct SendTarget {
    os::Handle handle = os::kNoHandle;
    int sent = 0;         // bytes taken so far
    bool failed = false;  // the connection reported an error
};

// Offers `bytes` to every target until each has taken all of them, has
// failed, or `bound_ms` has passed. A target that is neither complete nor
// failed afterwards timed out (it may have taken part of the payload).
void SendWithin(std::span<SendTarget> targets, const std::uint8_t* bytes, int length, unsigned bound_ms);

inline bool Complete(const SendTarget& t, int length) { return t.sent == length; }

}  // namespace varlo
