#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "print_capture.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/thread_tm.hpp"
#include "toolkit/time.hpp"

namespace qzbp {
namespace {

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::MatchesRegex;

// Polls `done` for at most `limit_ms`; returns the milliseconds it took.
template <typename F>
double wait_for(F done, double limit_ms = 5000) {
    const double start = time_now_ms();
    while (!done() && time_now_ms() - start < limit_ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return time_now_ms() - start;
}

class ThreadTmTest : public testing::PrintCapture {};

TEST_F(ThreadTmTest, FreshStateIsUnset) {
    ThreadTm t([] {}, "idle");
    EXPECT_FALSE(t.expired());
    EXPECT_FALSE(t.exited());
    EXPECT_FALSE(t.started());
    EXPECT_FALSE(t.is_alive());
    EXPECT_EQ(t.start_ms(), std::nullopt);
    EXPECT_EQ(t.timeout_ms(), std::nullopt);
    EXPECT_EQ(t.name(), "idle");
    EXPECT_TRUE(t.daemon());
    EXPECT_THROW(t.join(), Error);
    EXPECT_THAT(ThreadTm([] {}).name(), MatchesRegex("Thread-[0-9]+"));
}

TEST_F(ThreadTmTest, EarlyEndingWorkerExpiresAtOnceAndRunsExitAction) {
    print_set_level(LEVEL_DEBUG);
    std::atomic<bool> worker_alive_in_action{true};
    ThreadTm t([] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }, "early");
    t.on_exit([&] { worker_alive_in_action = t.is_alive(); });
    // A window far longer than a busy machine can stall the 30 ms worker.
    t.set_timeout(60000);
    const double begin = time_now_ms();
    t.start();
    EXPECT_TRUE(t.started());
    const double took = wait_for([&] { return t.expired(); }, 60000);
    EXPECT_TRUE(t.expired());
    EXPECT_LT(took, 30000);  // well before the window's end
    wait_for([&] { return t.exited(); }, 60000);
    EXPECT_TRUE(t.exited());
    EXPECT_FALSE(worker_alive_in_action);
    EXPECT_LT(time_now_ms() - begin, 45000);  // it did not wait out the window
    const auto out = lines();
    EXPECT_THAT(out,
                Contains(MatchesRegex(R"(.*\[DEBUG\] \[.*\] expired name=early run_ms=[0-9]+ timeout_ms=60000  )")));
    EXPECT_THAT(out, Contains(EndsWith("] exitting...  ")));
    EXPECT_THAT(out, Contains(EndsWith("] exited")));
}

TEST_F(ThreadTmTest, BusyWorkerSeesExpiredAndExitActionWaitsForIt) {
    std::atomic<bool> action_saw_worker_alive{true};
    std::atomic<double> expired_at{0};
    ThreadTm* self = nullptr;
    ThreadTm t(
        [&] {
            while (!self->expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            expired_at = time_now_ms();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // winding down
        },
        "busy");
    self = &t;
    t.on_exit([&] { action_saw_worker_alive = t.is_alive(); });
    t.set_timeout(100);
    const double end = *t.end_ms();
    t.start();
    EXPECT_TRUE(t.join());
    EXPECT_GE(expired_at.load(), end);
    EXPECT_LT(expired_at.load() - end, 500);
    wait_for([&] { return t.exited(); });
    EXPECT_FALSE(action_saw_worker_alive);
}

TEST_F(ThreadTmTest, ExitActionUnblocksAWorkerThatIgnoresTheWindow) {
    std::atomic<bool> stream_closed{false};
    std::atomic<bool> action_saw_worker_alive{false};
    ThreadTm t(
        [&] {
            while (!stream_closed) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a blocking read
        },
        "blocked");
    t.on_exit([&] {
        action_saw_worker_alive = t.is_alive();
        stream_closed = true;
    });
    t.set_timeout(20);
    t.start();
    // (join with a timeout would restart the window, so poll instead)
    EXPECT_GT(wait_for([&] { return t.exited(); }), 1400);
    EXPECT_TRUE(t.exited());
    EXPECT_TRUE(action_saw_worker_alive);  // the action came 1.5 s on, the worker still blocked
    EXPECT_TRUE(t.join());
}

TEST_F(ThreadTmTest, NegativeTimeoutWatchesAnEmptyWindow) {
    ThreadTm t([] {}, "never-started");
    t.set_timeout(-5);
    EXPECT_EQ(t.timeout_ms(), 0.0);
    EXPECT_LT(wait_for([&] { return t.exited(); }), 1000);
    EXPECT_TRUE(t.expired());
    EXPECT_FALSE(t.started());
}

TEST_F(ThreadTmTest, LaterSetTimeoutMovesTheWindow) {
    std::atomic<bool> stop{false};
    ThreadTm t(
        [&] {
            while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        "moved");
    t.set_timeout(50);
    t.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    t.set_timeout(800);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(t.expired());   // the first window is long over
    EXPECT_FALSE(t.join(0.05));  // restarts the window at 50 ms; the worker goes on
    wait_for([&] { return t.expired(); });
    EXPECT_TRUE(t.expired());
    stop = true;
    EXPECT_TRUE(t.join());
}

TEST_F(ThreadTmTest, DestroyedWhileRunningDoesNotTerminate) {
    std::atomic<bool> finished{false};
    {
        ThreadTm t([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
        });
        t.set_timeout(20);
        t.start();
        EXPECT_THROW(t.start(), Error);
    }
    wait_for([&] { return finished.load(); });
    EXPECT_TRUE(finished);
    {
        ThreadTm foreground([&] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }, "fg", false);
        foreground.start();
    }  // waits for its worker
}

// The usual pattern: the exit action closes something of the caller's, the
// caller joins and leaves the scope. join() must not return before the action
// ran, or the action touches a destroyed object (ASan shows that too).
TEST_F(ThreadTmTest, JoinReturnsAfterTheExitAction) {
    for (int round = 0; round < 10; ++round) {
        auto closed = std::make_unique<std::atomic<int>>(0);
        {
            std::atomic<int>* target = closed.get();
            ThreadTm t([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }, "scoped");
            t.on_exit([target] { target->store(1); });
            t.set_timeout(1000);
            t.start();
            EXPECT_TRUE(t.join());
            EXPECT_EQ(closed->load(), 1) << round;
            EXPECT_TRUE(t.exited());
        }
        closed.reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a late action would run now
}

// A ThreadTm destroyed before its watchdog ran the exit action cancels it:
// what the action refers to may be gone by then.
TEST_F(ThreadTmTest, DestroyedOwnerCancelsAPendingExitAction) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto worker_done = std::make_shared<std::atomic<bool>>(false);
    {
        ThreadTm t(
            [worker_done] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                *worker_done = true;
            },
            "abandoned");
        t.on_exit([ran] { *ran = true; });
        t.set_timeout(10);
        t.start();
    }  // the worker still runs; its watchdog waits for it
    wait_for([&] { return worker_done->load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the watchdog's turn
    EXPECT_FALSE(ran->load());
}

}  // namespace
}  // namespace qzbp
