#pragma once
// A worker thread with a watchdog. The watchdog (started by the first
// set_timeout) marks the thread expired when its window is over or the worker
// has ended, waits up to 1.5 s for the worker, then runs the exit action.
// The worker is never forced to stop: it reads expired() between steps, and
// the exit action (closing the worker's stream, say) unblocks it.
//
//   ThreadTm t([&] { scan(t); }, "scan-eth0");
//   t.on_exit([&] { stream.close(); });
//   t.set_timeout(3000);
//   t.start();
//   t.join();
//
// join() returns once the worker has ended and the watchdog has run the exit
// action, so everything the action uses may go out of scope right after it.
// Both threads share their state with the object, so a ThreadTm may be
// destroyed while they still run (a background thread is left to finish):
// an exit action that has not started by then never runs, and one that is
// running is waited for.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace qzbp {

class ThreadTm {
public:
    // `name` empty gives "Thread-N". A background (daemon) thread is not
    // waited for on destruction; a foreground one is.
    explicit ThreadTm(std::function<void()> target, std::string name = {}, bool daemon = true);
    ~ThreadTm();
    ThreadTm(const ThreadTm&) = delete;
    ThreadTm& operator=(const ThreadTm&) = delete;

    // Sets the watch window to [now, now + timeout_ms] (negative counts as 0);
    // the first call starts the watchdog, later ones move its window.
    void set_timeout(double timeout_ms);
    // Starts the worker. Throws Error when called twice.
    void start();
    // Waits for the worker and then for the watchdog's exit action; with a
    // timeout, restarts the window to that many seconds first and waits at
    // most that long. Returns true when the worker ended.
    bool join(std::optional<double> timeout_s = std::nullopt);
    // The action the watchdog runs once, after the worker ended or 1.5 s
    // after the window ran out (bind its argument into the function).
    void on_exit(std::function<void()> action);

    bool expired() const;
    bool exited() const;
    bool started() const;
    bool is_alive() const;
    std::optional<double> start_ms() const;
    std::optional<double> timeout_ms() const;
    // The deadline start_ms + timeout_ms, absent before set_timeout.
    std::optional<double> end_ms() const;
    const std::string& name() const;
    bool daemon() const { return daemon_; }

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread worker_;
    bool daemon_;
};

}  // namespace qzbp
