/*
 * Runs a target on a worker thread while a second, detached thread polls a time window, flags
 * expiry and runs an exit action. Both hold the shared State, so it can outlive the ThreadTm. The
 * atomics are read without a lock; the plain flags and the exit action are guarded by mu, and two
 * condition variables announce the end of the worker and of the watchdog.
 */
#include "toolkit/thread_tm.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/time.hpp"

namespace qzbp {

struct ThreadTm::State {
    std::function<void()> target;
    std::string name;

    // Read from other threads without a lock: each is one value.
    std::atomic<bool> expired{false};
    std::atomic<bool> exited{false};
    std::atomic<bool> started{false};
    std::atomic<bool> window_set{false};
    std::atomic<double> start_ms{0};
    std::atomic<double> timeout_ms{0};

    std::mutex mu;
    std::condition_variable ended_cv;
    std::condition_variable dog_cv;
    bool alive = false;  // worker launched and not yet returned
    bool launched = false;
    bool watchdog = false;     // a watchdog was started
    bool dog_running = false;  // ... and has not finished yet
    bool action_running = false;
    bool owner_gone = false;  // the ThreadTm was destroyed: no exit action any more
    std::function<void()> exit_action;

    bool running() {
        std::lock_guard lock(mu);
        return alive;
    }
    // Waits until the worker returns or `ms` pass (forever when negative).
    bool wait_ended(double ms, bool interruptible) {
        // Waits in slices of at most 100 ms, so that a pending interrupt is noticed even while the
        // worker gives no signal. With a negative ms, end is not used.
        const double end = time_now_ms() + ms;
        std::unique_lock lock(mu);
        while (alive) {
            const double left = ms < 0 ? 100 : std::min(100.0, end - time_now_ms());
            if (left <= 0) return false;
            ended_cv.wait_for(lock, std::chrono::duration<double, std::milli>(left));
            if (interruptible) {
                // The mutex is released meanwhile, so the worker can still record its end.
                lock.unlock();
                check_interrupt();
                lock.lock();
            }
        }
        return true;
    }
    // Waits until the watchdog (if any) has finished, exit action included.
    bool wait_watchdog(double ms) {
        const double end = time_now_ms() + ms;
        std::unique_lock lock(mu);
        while (dog_running) {
            const double left = ms < 0 ? 100 : std::min(100.0, end - time_now_ms());
            if (left <= 0) return false;
            dog_cv.wait_for(lock, std::chrono::duration<double, std::milli>(left));
            lock.unlock();
            check_interrupt();
            lock.lock();
        }
        return true;
    }
};

namespace {

std::atomic<int> g_thread_counter{0};

void name_thread(std::thread& t, const std::string& name) {
    // Linux allows 16 bytes including the terminating zero and refuses longer names, hence the cut
    // to 15.
    pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
}

void run_watchdog(const std::shared_ptr<ThreadTm::State>& s) {
    const double run_start = time_now_ms();
    // Both values are loaded anew on each pass, so a later set_timeout moves the deadline of the
    // running watchdog.
    while (!(time_now_ms() > s->start_ms.load() + s->timeout_ms.load())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The started test covers the time between set_timeout and start, when the worker is not
        // running yet either and the watchdog would otherwise quit at once.
        if (s->started.load() && !s->running()) break;
    }
    s->expired = true;
    if (can_print(LEVEL_DEBUG))
        print_debug(fmt::format("expired name={} run_ms={} timeout_ms={}  ", s->name,
                                std::llround(time_now_ms() - run_start), s->timeout_ms.load()));
    // Returns at once when the worker has ended. With a window of 3000 ms and a stuck worker, the
    // action starts after about 4.5 s. Interrupts are not checked here, since an exception leaving
    // a thread function would terminate the process.
    s->wait_ended(1500, false);
    std::function<void()> action;
    {
        std::lock_guard lock(s->mu);
        // Once the owner is gone, what the action refers to may be gone too.
        // The action runs once: taking it out lets go of what it holds (an
        // action that holds the records that own this thread is no cycle).
        if (!s->owner_gone) action = std::move(s->exit_action);
        s->exit_action = nullptr;
        // Set under the same lock as the owner_gone test: the destructor either stops the action
        // beforehand or sees it running and waits.
        s->action_running = static_cast<bool>(action);
    }
    if (action) {
        print_debug("exitting...  ");
        try {
            action();
        } catch (const std::exception& e) {
            print_error("thread", s->name, "exit action failed:", e.what());
        } catch (...) {
            // an interrupt has nobody to reach on this thread
        }
        print_debug("exited");
    }
    // Set before dog_running falls, so whoever has waited for the watchdog finds exited() true.
    s->exited = true;
    {
        std::lock_guard lock(s->mu);
        s->action_running = false;
        s->dog_running = false;
    }
    s->dog_cv.notify_all();
}

}  // namespace

ThreadTm::ThreadTm(std::function<void()> target, std::string name, bool daemon)
    : state_(std::make_shared<State>()), daemon_(daemon) {
    state_->target = std::move(target);
    state_->name = name.empty() ? "Thread-" + std::to_string(++g_thread_counter) : std::move(name);
}

ThreadTm::~ThreadTm() {
    {
        std::unique_lock lock(state_->mu);
        state_->owner_gone = true;
        // The action may use objects that live beside the ThreadTm, so it must finish before they
        // go.
        state_->dog_cv.wait(lock, [&] { return !state_->action_running; });
    }
    // A started foreground worker is still joinable here; a daemon was detached in start.
    if (worker_.joinable()) worker_.join();
}

void ThreadTm::set_timeout(double timeout_ms) {
    // Written as a negation so that NaN becomes 0 too.
    if (!(timeout_ms > 0)) timeout_ms = 0;
    State& s = *state_;
    // The window is stored before the watchdog is launched; otherwise its first pass could read a
    // zero window and expire at once.
    s.timeout_ms = timeout_ms;
    s.start_ms = time_now_ms();
    s.window_set = true;
    std::lock_guard lock(s.mu);
    if (s.watchdog) return;
    s.watchdog = true;
    s.dog_running = true;
    // Captures the shared state, not this, because the detached thread may outlive the object.
    std::thread dog([st = state_] { run_watchdog(st); });
    name_thread(dog, "tm-" + s.name);
    dog.detach();
}

void ThreadTm::start() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mu);
        if (s.launched) throw Error("threads can only be started once");
        s.launched = true;
        // Set before the thread exists, so a join right after start cannot take the worker for
        // ended.
        s.alive = true;
    }
    worker_ = std::thread([st = state_] {
        try {
            st->target();
        } catch (const std::exception& e) {
            print_error("thread", st->name, "failed:", e.what());
        } catch (...) {
            // an interrupt ends the worker; the main thread sees the flag itself
        }
        {
            // Changed under the lock so that a waiter cannot test alive, miss the notification and
            // then sleep out its slice.
            std::lock_guard lock(st->mu);
            st->alive = false;
        }
        st->ended_cv.notify_all();
    });
    name_thread(worker_, s.name);
    if (daemon_) worker_.detach();
    s.started = true;
}

bool ThreadTm::join(std::optional<double> timeout_s) {
    {
        std::lock_guard lock(state_->mu);
        if (!state_->launched) throw Error("cannot join thread before it is started");
    }
    if (!timeout_s) {
        state_->wait_ended(-1, true);
        // Without an earlier set_timeout there is no watchdog: this returns at once and the exit
        // action does not run.
        state_->wait_watchdog(-1);
        return true;
    }
    // Restarts the window, and starts a watchdog if there was none, so that a worker polling
    // expired() learns of the limit.
    set_timeout(*timeout_s * 1000);
    const double ms = std::max(0.0, *timeout_s * 1000);
    const double end = time_now_ms() + ms;
    if (!state_->wait_ended(ms, true)) return false;
    // The watchdog gets only what remains of the same budget: after a worker that took 2 s of 3,
    // at most 1 s. Its outcome does not change the result.
    state_->wait_watchdog(std::max(0.0, end - time_now_ms()));
    return true;
}

// Replaces an earlier action; it has to be set before the watchdog takes the action out.
void ThreadTm::on_exit(std::function<void()> action) {
    std::lock_guard lock(state_->mu);
    state_->exit_action = std::move(action);
}

bool ThreadTm::expired() const { return state_->expired; }
bool ThreadTm::exited() const { return state_->exited; }
bool ThreadTm::started() const { return state_->started; }
bool ThreadTm::is_alive() const { return state_->running(); }

std::optional<double> ThreadTm::start_ms() const {
    // Tells a window that was never set from one of 0 ms, which the stored number alone could not.
    if (!state_->window_set) return std::nullopt;
    return state_->start_ms.load();
}
std::optional<double> ThreadTm::timeout_ms() const {
    if (!state_->window_set) return std::nullopt;
    return state_->timeout_ms.load();
}
std::optional<double> ThreadTm::end_ms() const {
    if (!state_->window_set) return std::nullopt;
    return state_->start_ms.load() + state_->timeout_ms.load();
}
const std::string& ThreadTm::name() const { return state_->name; }

}  // namespace qzbp
