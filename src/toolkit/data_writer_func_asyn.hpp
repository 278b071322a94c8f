#pragma once
// An asynchronous function writer: items written from any thread are queued
// (first in first out) and handed one at a time, in queue order, to an output
// function on one worker thread.
//
// The output function runs under a reentrant lock, so lock() lets other code
// change what the function writes to without racing a delivery, and an output
// function that writes to its own writer does not block. write() takes the
// short queue lock; with a capacity, a writer waits while that many items are
// written and not yet output, so a slow output keeps memory bounded. It never
// waits on the worker thread, while holding lock(), in a forked child, once
// an interrupt is pending or after no_wait().
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "toolkit/errors.hpp"

namespace qzbp {

// A reentrant, timed lock that knows whether the calling thread holds it.
class OwnedRecursiveMutex {
public:
    void lock() {
        mu_.lock();
        if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    // Polls in 1 ms steps (a timed pthread lock is not seen by ThreadSanitizer).
    template <typename Rep, typename Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (!mu_.try_lock()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    bool try_lock() { return try_lock_for(std::chrono::milliseconds(0)); }
    void unlock() {
        if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
        mu_.unlock();
    }
    bool held_by_me() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    std::recursive_mutex mu_;
    int depth_ = 0;
    std::atomic<std::thread::id> owner_{};
};

template <typename Item>
class DataWriterFuncAsyn {
public:
    using Function = std::function<void(Item&)>;

    // `idle` (optional) runs under the lock whenever the worker has emptied
    // the queue; the printer flushes the console there. `capacity` 0 leaves
    // the queue unbounded.
    explicit DataWriterFuncAsyn(Function function, std::string thread_name = {}, bool daemon = true,
                                std::function<void()> idle = {}, std::size_t capacity = 0)
        : state_(std::make_shared<State>()), daemon_(daemon) {
        state_->capacity = capacity;
        state_->function = std::move(function);
        state_->idle = std::move(idle);
        state_->name = thread_name.empty() ? std::string("DataWriterFuncAsyn()") : std::move(thread_name);
        worker_ = std::thread([s = state_] { run(*s); });
        // The kernel keeps at most 15 characters of a thread name.
        pthread_setname_np(worker_.native_handle(), state_->name.substr(0, 15).c_str());
        state_->worker_id = worker_.get_id();
        if (daemon_) worker_.detach();
    }

    // A background writer is left to end on its own (it holds its own state);
    // a foreground one is waited for.
    ~DataWriterFuncAsyn() {
        destroy();
        if (worker_.joinable()) worker_.join();
    }

    DataWriterFuncAsyn(const DataWriterFuncAsyn&) = delete;
    DataWriterFuncAsyn& operator=(const DataWriterFuncAsyn&) = delete;

    // Queues the item while the writer runs; dropped after destroy(). Waits
    // while the queue is full (see the top of this file).
    void write(Item item) {
        State& s = *state_;
        std::unique_lock lock(s.queue_mu);
        if (!s.running) return;
        if (s.capacity > 0 && s.written - s.done >= s.capacity && may_wait()) {
            ++s.space_waiters;
            while (s.running && !s.no_wait && s.written - s.done >= s.capacity && !interrupt_requested())
                s.space_cv.wait_for(lock, std::chrono::milliseconds(100));
            --s.space_waiters;
            if (!s.running) return;
        }
        s.queue.push_back(std::move(item));
        ++s.written;
        if (s.worker_waiting) {
            lock.unlock();
            s.queue_cv.notify_one();
        }
    }

    // Returns once every item written before the call has been output (not
    // merely taken from the queue), or once nothing was output for
    // `stall_ms` (< 0: no such limit); true when all was output. On the
    // worker thread itself, and in a forked child (which has no worker), it
    // returns at once: waiting there could never end. Ctrl-C ends the wait
    // with Interrupted.
    bool flush(double stall_ms = -1) {
        return wait_output(
            stall_ms, [] { return false; }, true);
    }

    // Like flush(), but gives up when no item has been output for `stall_ms`
    // or when `stop()` turns true; never throws. True when all was output.
    template <typename Stop>
    bool drain(double stall_ms, Stop stop) {
        return wait_output(stall_ms, stop, false);
    }

    // From now on writers never wait for room (the process is ending).
    void no_wait() {
        std::lock_guard lock(state_->queue_mu);
        state_->no_wait = true;
        state_->space_cv.notify_all();
    }

    // Items written and not yet output.
    std::size_t pending() const {
        std::lock_guard lock(state_->queue_mu);
        return static_cast<std::size_t>(state_->written - state_->done);
    }
    std::size_t capacity() const { return state_->capacity; }

    // Waits for the output of what was written so far, then stops: the worker
    // ends after the item in hand; later writes are dropped without notice.
    void destroy() {
        drain(2000, [] { return false; });
        State& s = *state_;
        std::lock_guard out(s.out_mu);
        std::lock_guard lock(s.queue_mu);
        if (!s.running) return;
        s.running = false;
        s.queue.emplace_back();  // the wake-up item
        s.queue_cv.notify_one();
    }

    // The reentrant lock that every delivery holds.
    OwnedRecursiveMutex& lock() { return state_->out_mu; }

    bool running() const {
        std::lock_guard lock(state_->queue_mu);
        return state_->running;
    }
    const std::string& name() const { return state_->name; }
    bool daemon() const { return daemon_; }
    bool on_worker_thread() const { return std::this_thread::get_id() == state_->worker_id; }

private:
    struct State {
        Function function;
        std::function<void()> idle;
        std::string name;
        std::thread::id worker_id;
        pid_t pid = getpid();
        std::size_t capacity = 0;
        OwnedRecursiveMutex out_mu;
        mutable std::mutex queue_mu;
        std::condition_variable queue_cv;
        std::condition_variable done_cv;
        std::condition_variable space_cv;
        std::deque<Item> queue;
        std::uint64_t written = 0;
        std::uint64_t done = 0;
        int flush_waiters = 0;
        int space_waiters = 0;
        bool worker_waiting = false;
        bool running = true;
        bool worker_ended = false;
        bool no_wait = false;
        std::atomic<std::uint64_t> progress{0};  // items output, counted one by one
    };

    // Whether this thread may wait for room: never where the worker could not
    // make room while it waits.
    bool may_wait() const {
        const State& s = *state_;
        return !s.no_wait && std::this_thread::get_id() != s.worker_id && getpid() == s.pid && !s.out_mu.held_by_me();
    }

    // stall_ms < 0: no stall limit. Returns true when everything written
    // before the call has been output.
    template <typename Stop>
    bool wait_output(double stall_ms, Stop stop, bool interruptible) {
        State& s = *state_;
        if (std::this_thread::get_id() == s.worker_id || getpid() != s.pid) return true;
        std::unique_lock lock(s.queue_mu);
        const std::uint64_t target = s.written;
        std::uint64_t seen = s.progress.load(std::memory_order_relaxed);
        auto last_progress = std::chrono::steady_clock::now();
        ++s.flush_waiters;
        bool complete = true;
        while (s.done < target && !s.worker_ended) {
            s.done_cv.wait_for(lock, std::chrono::milliseconds(1));
            if (interruptible && interrupt_requested()) {
                --s.flush_waiters;
                throw Interrupted{};
            }
            const auto now = std::chrono::steady_clock::now();
            if (const auto p = s.progress.load(std::memory_order_relaxed); p != seen) {
                seen = p;
                last_progress = now;
            } else if (stall_ms >= 0 && now - last_progress > std::chrono::duration<double, std::milli>(stall_ms)) {
                complete = false;
                break;
            }
            if (stop()) {
                complete = s.done >= target;
                break;
            }
        }
        --s.flush_waiters;
        return complete;
    }

    static void run(State& s) {
        std::deque<Item> batch;
        for (;;) {
            {
                std::unique_lock lock(s.queue_mu);
                while (s.queue.empty()) {
                    s.worker_waiting = true;
                    s.queue_cv.wait(lock);
                    s.worker_waiting = false;
                }
                batch.swap(s.queue);
            }
            // Items go out one by one, each under the lock, so configuration
            // changes may slip in between two of them.
            std::uint64_t count = 0;
            bool stop = false;
            while (!batch.empty()) {
                {
                    std::lock_guard out(s.out_mu);
                    if (!s.running) {
                        stop = true;
                        break;
                    }
                    try {
                        s.function(batch.front());
                    } catch (...) {
                        // a failing output never stops the writer
                    }
                }
                batch.pop_front();
                ++count;
                s.progress.fetch_add(1, std::memory_order_relaxed);
            }
            bool now_idle = false;
            {
                std::lock_guard lock(s.queue_mu);
                s.done += count;
                if (stop) {
                    s.worker_ended = true;
                    s.queue.clear();
                }
                now_idle = s.queue.empty();
                if (s.flush_waiters > 0) s.done_cv.notify_all();
                if (s.space_waiters > 0) s.space_cv.notify_all();
            }
            if (stop) return;
            if (now_idle && s.idle) {
                std::lock_guard out(s.out_mu);
                try {
                    s.idle();
                } catch (...) {}
            }
        }
    }

    std::shared_ptr<State> state_;
    std::thread worker_;
    bool daemon_;
};

}  // namespace qzbp
