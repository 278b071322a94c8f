// Sending one payload to one or more connections without ever waiting longer
// than a bound: a peer that stops reading holds the sender for at most that
// long, and every other peer is served meanwhile.
#pragma once

#include "platform.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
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

// One sender at a time, so that the bytes of two payloads never interleave on
// a connection; a sender gives up waiting for its turn after a while. (A
// mutex and a condition rather than a timed mutex, whose timed lock some
// thread checkers cannot see.)
class SendTurn {
public:
    bool Take(std::chrono::milliseconds patience) {
        std::unique_lock hold(lock_);
        if (!free_again_.wait_for(hold, patience, [this] { return !busy_; })) return false;
        busy_ = true;
        return true;
    }
    void Give() {
        {
            std::lock_guard hold(lock_);
            busy_ = false;
        }
        free_again_.notify_one();
    }

private:
    std::mutex lock_;
    std::condition_variable free_again_;
    bool busy_ = false;
};

// Holds a turn for a scope, when it got one.
class HeldTurn {
public:
    HeldTurn(SendTurn& turn, std::chrono::milliseconds patience) : turn_(turn), held_(turn.Take(patience)) {}
    ~HeldTurn() {
        if (held_) turn_.Give();
    }
    HeldTurn(const HeldTurn&) = delete;
    HeldTurn& operator=(const HeldTurn&) = delete;
    explicit operator bool() const { return held_; }

private:
    SendTurn& turn_;
    bool held_;
};

}  // namespace varlo
