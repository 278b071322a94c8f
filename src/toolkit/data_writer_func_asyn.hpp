#pragma once
// An asynchronous function writer: items written from any thread are queued
// (unbounded, first in first out) and handed one at a time, in queue order, to
// an output function on one worker thread.
//
// The output function runs under a reentrant lock, so lock() lets other code
// change what the function writes to without racing a delivery, and an output
// function that writes to its own writer does not block. write() itself only
// takes the short queue lock: producers never wait for console or disk.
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

namespace qzbp {

template <typename Item>
class DataWriterFuncAsyn {
public:
    using Function = std::function<void(Item&)>;

    // `idle` (optional) runs under the lock whenever the worker has emptied
    // the queue; the printer flushes the console there.
    explicit DataWriterFuncAsyn(Function function, std::string thread_name = {}, bool daemon = true,
                                std::function<void()> idle = {})
        : state_(std::make_shared<State>()), daemon_(daemon) {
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

    // Queues the item while the writer runs; dropped after destroy().
    void write(Item item) {
        State& s = *state_;
        std::unique_lock lock(s.queue_mu);
        if (!s.running) return;
        s.queue.push_back(std::move(item));
        ++s.written;
        if (s.worker_waiting) {
            lock.unlock();
            s.queue_cv.notify_one();
        }
    }

    // Returns once every item written before the call has been output (not
    // merely taken from the queue). On the worker thread itself, and in a
    // forked child (which has no worker), it returns at once: waiting there
    // could never end.
    void flush() {
        State& s = *state_;
        if (std::this_thread::get_id() == s.worker_id || getpid() != s.pid) return;
        std::unique_lock lock(s.queue_mu);
        const std::uint64_t target = s.written;
        ++s.flush_waiters;
        while (s.done < target && !s.worker_ended)
            s.done_cv.wait_for(lock, std::chrono::milliseconds(1));
        --s.flush_waiters;
    }

    // flush(), then stop: the worker ends after the item in hand; later
    // writes are dropped without notice.
    void destroy() {
        flush();
        State& s = *state_;
        std::lock_guard out(s.out_mu);
        std::lock_guard lock(s.queue_mu);
        if (!s.running) return;
        s.running = false;
        s.queue.emplace_back();  // the wake-up item
        s.queue_cv.notify_one();
    }

    // The reentrant lock that every delivery holds.
    std::recursive_mutex& lock() { return state_->out_mu; }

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
        std::recursive_mutex out_mu;
        mutable std::mutex queue_mu;
        std::condition_variable queue_cv;
        std::condition_variable done_cv;
        std::deque<Item> queue;
        std::uint64_t written = 0;
        std::uint64_t done = 0;
        int flush_waiters = 0;
        bool worker_waiting = false;
        bool running = true;
        bool worker_ended = false;
    };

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
            }
            if (stop) return;
            if (now_idle && s.idle) {
                std::lock_guard out(s.out_mu);
                try {
                    s.idle();
                } catch (...) {
                }
            }
        }
    }

    std::shared_ptr<State> state_;
    std::thread worker_;
    bool daemon_;
};

}  // namespace qzbp
