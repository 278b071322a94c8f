#pragma once
// LogQueue: the bounded first-in, first-out queue of application-log event
// frames that arrive while the client waits for another event. When full,
// the oldest frame makes room for the newest.
//
// Thread-safe; within the program only the thread that waits for events
// fills it.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "toolkit/rbuffer.hpp"

namespace qzbp {

class LogQueue {
public:
    explicit LogQueue(std::size_t capacity = 1024) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Appends `frame`; true when the oldest entry had to be dropped for it.
    bool push(RBuffer frame) {
        std::lock_guard lock(mu_);
        bool dropped = false;
        if (items_.size() >= capacity_) {
            items_.pop_front();
            dropped = true;
        }
        items_.push_back(std::move(frame));
        return dropped;
    }
    // The oldest entry, removed; absent when empty.
    std::optional<RBuffer> pop() {
        std::lock_guard lock(mu_);
        if (items_.empty()) return std::nullopt;
        RBuffer front = std::move(items_.front());
        items_.pop_front();
        return front;
    }
    std::size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }
    bool full() const { return size() >= capacity_; }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::deque<RBuffer> items_;
};

}  // namespace qzbp
