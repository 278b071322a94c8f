/*
 * Exercises the print functions and the manager behind them: level parsing, prefixes, filtering,
 * choice of output, and delivery under load. Accepted lines pass through a bounded queue to a
 * worker thread, which hands them to the console sink, so tests read them with lines() or got(),
 * both of which flush first. Most tests use the plain capture fixture; StalledConsole replaces its
 * sink with one that blocks until released, to hold the queue full. The remaining tests cover a
 * forked child, which has no worker, and the shortening of function names.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>

#include "print_capture.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/print_manager.hpp"

namespace qzbp {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// A value whose text form is counted, to see whether formatting happened.
struct Counted {
    // Atomic, so the count holds whichever thread formats; static, so it outlives a test and has
    // to be reset before use.
    static inline std::atomic<int> conversions{0};
};
// Found by argument-dependent lookup, so it must stay in the same namespace as its type.
std::string to_text(const Counted&) {
    ++Counted::conversions;
    return "counted";
}

struct Unprintable {};
// Makes the conversion of an argument fail, for the test of dropped lines.
std::string to_text(const Unprintable&) { throw std::runtime_error("no text form"); }

TEST(LogLevel, Conversion) {
    // Names match in any letter case. A string of one digit is taken as the number, even "0",
    // which print_set_level refuses.
    const std::vector<std::pair<std::string, int>> good = {{"DEBUG", 1}, {"info", 2},   {"Warn", 3},     {"WARN", 3},
                                                           {"error", 4}, {"NOTICE", 5}, {"critical", 6}, {"0", 0},
                                                           {"4", 4},     {"9", 9}};
    for (const auto& [text, level] : good) EXPECT_EQ(loglevel_int(text), level) << text;
    // An integer passes through with no range check.
    EXPECT_EQ(loglevel_int(42), 42);
    // Only whole names count: "WARNING" fails although it is the tag printed for WARN, "12" has
    // two digits, and spaces are not trimmed.
    for (const char* bad : {"WARNING", "x", "", "12", "DEBUGX", " INFO"})
        EXPECT_THROW(loglevel_int(bad), ValueError) << bad;
}

using PrintTest = testing::PrintCapture;

TEST_F(PrintTest, SetLevelRejectsBelowOne) {
    EXPECT_THROW(print_set_level(0), ValueError);
    // "0" parses as a level, so the refusal comes from print_set_level itself.
    EXPECT_THROW(print_set_level("0"), ValueError);
    EXPECT_THROW(print_set_level("WARNING"), ValueError);
    // A refused call leaves the level as it was.
    EXPECT_EQ(print_get_level(), LEVEL_INFO);
    print_set_level("error");
    EXPECT_EQ(print_get_level(), LEVEL_ERROR);
}

TEST_F(PrintTest, PrefixHasTimeTagAndCallerLocation) {
    print_info("a", 1, 2.5, true);
    notice("a", "b");
    print(PrintOpts{.use_prefix = false}, "x", "y");
    notice(PrintOpts{.use_prefix = false}, "a", "b");
    // The separator also stands between the prefix and the first value, hence "],a,b" below.
    print_warn(PrintOpts{.sep = ","}, "a", "b");
    // With no values the line ends at the prefix, without a trailing separator.
    print_error();
    // The first pattern spells out the time; the others accept the same 12 characters loosely. The
    // calls to notice carry no level tag, and TestBody shows that the location is the caller's.
    EXPECT_THAT(lines(),
                ElementsAre(MatchesRegex(R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] \[INFO\] )"
                                         R"(\[print_test\.cpp:[0-9]+:TestBody\] a 1 2\.5 true)"),
                            MatchesRegex(R"(\[[0-9:.]{12}\] \[print_test\.cpp:[0-9]+:TestBody\] a b)"), "x y", "a b",
                            MatchesRegex(R"(\[[0-9:.]{12}\] \[WARNING\] \[print_test\.cpp:[0-9]+:TestBody\],a,b)"),
                            MatchesRegex(R"(\[[0-9:.]{12}\] \[ERROR\] \[print_test\.cpp:[0-9]+:TestBody\])")));
}

TEST_F(PrintTest, ConsoleLevelFiltersAndRealLevelRoutes) {
    // NOTICE is 5 and ERROR is 4, so a plain error is filtered out here.
    print_set_level("NOTICE");
    print_debug("d");
    print_info("i");
    print_error("plain error");
    // real_level decides the filtering alone: 6 passes the limit of 5 while the tag stays ERROR.
    print_error(PrintOpts{.real_level = 6}, "routed");
    print_critical("c");
    // A line at exactly the console's level passes.
    print_notice(PrintOpts{.use_prefix = false}, "n");
    const auto out = lines();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_THAT(out[0], MatchesRegex(R"(.*\] \[ERROR\] \[.*\] routed)"));
    EXPECT_THAT(out[1], MatchesRegex(R"(.*\] \[CRITICAL\] \[.*\] c)"));
    EXPECT_EQ(out[2], "n");
}

TEST_F(PrintTest, ConsoleOffShowsNothing) {
    print_off();
    notice("n");
    print_critical("c");
    print_error("e");
    // Lines printed while the console was off are dropped, not kept for later: only "back"
    // appears.
    print_on();
    print_error("back");
    const auto out = lines();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_THAT(out[0], ::testing::EndsWith("] back"));
}

TEST_F(PrintTest, CanPrintFollowsLevelsAndEnables) {
    auto& manager = Manager::instance();
    struct Step {
        std::function<void()> change;
        // Expected answers of can_print for levels 1, 2 and 4 after the change.
        bool debug, info, error;
    };
    // The steps build on each other, so their order matters. A level must pass both the manager
    // and the console: in the fourth step the console is at DEBUG but the manager at INFO, so
    // debug is refused. Either switch alone silences everything, since no log file is open.
    const std::vector<Step> steps = {
        {[] {}, false, true, true},
        {[] { print_set_level(LEVEL_ERROR); }, false, false, true},
        {[] { print_set_level(LEVEL_DEBUG); }, true, true, true},
        {[&] { manager.set_level(LEVEL_INFO); }, false, true, true},
        {[&] { manager.set_enabled(false); }, false, false, false},
        {[&] { manager.set_enabled(true); }, false, true, true},
        {[] { print_off(); }, false, false, false},
        {[] { print_on(); }, false, true, true},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i].change();
        EXPECT_EQ(can_print(LEVEL_DEBUG), steps[i].debug) << i;
        EXPECT_EQ(can_print(LEVEL_INFO), steps[i].info) << i;
        EXPECT_EQ(can_print(LEVEL_ERROR), steps[i].error) << i;
    }
}

TEST_F(PrintTest, FilteredCallFormatsNothing) {
    // The counter is shared by the process, so a repeated run would start with the old count.
    Counted::conversions = 0;
    print_debug(Counted{}, Counted{});
    print_set_level(LEVEL_WARN);
    // A filtered call must not run its deferred formatter either.
    print_info(PrintOpts{.on_pack =
                             [] {
                                 ADD_FAILURE() << "formatter ran";
                                 return std::string();
                             }},
               "x");
    print_info(Counted{});
    EXPECT_EQ(Counted::conversions, 0);
    EXPECT_TRUE(lines().empty());
    // The count is read without a flush, so the arguments must be converted in the calling thread
    // before print_warn returns.
    print_warn(Counted{});
    EXPECT_EQ(Counted::conversions, 1);
}

TEST_F(PrintTest, DeferredFormatterRunsOnWorker) {
    const auto caller = std::this_thread::get_id();
    // Written by the worker and read only after lines() has flushed. The formatter holds
    // references to these locals, so the line must be delivered before the test returns.
    std::thread::id packer;
    print_info(PrintOpts{.on_pack =
                             [&] {
                                 packer = std::this_thread::get_id();
                                 return std::string(" + dump");
                             }},
               "frame");
    const auto out = lines();
    ASSERT_EQ(out.size(), 1u);
    // The formatter's text is appended as it is; the space before the plus sign is its own.
    EXPECT_THAT(out[0], ::testing::EndsWith("] frame + dump"));
    EXPECT_NE(packer, caller);
}

TEST_F(PrintTest, FailuresDropOnlyTheirLine) {
    print_info("before");
    // The exception must not reach the caller; the line is lost and the test goes on.
    print_info(Unprintable{});
    // Here the failure happens on the worker, which must survive to deliver "after". The text
    // already given, "lost", goes with its line.
    print_info(PrintOpts{.on_pack = []() -> std::string { throw std::runtime_error("bad dump"); }}, "lost");
    print_info(PrintOpts{.use_prefix = false}, "after");
    const auto out = lines();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_THAT(out[0], ::testing::EndsWith("] before"));
    EXPECT_EQ(out[1], "after");
}

TEST_F(PrintTest, OutputKindsSelectReceivers) {
    // No log file is open, so a line meant only for the file goes nowhere.
    print_info(PrintOpts{.outtypes = {OUT_FILE}}, "file only");
    custom_print_ex(false, "also file only");
    print_info(PrintOpts{.use_prefix = false, .outtypes = {OUT_CONSOLE}}, "console");
    custom_print_ex(true, "custom");
    const auto out = lines();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "console");
    EXPECT_THAT(out[1], MatchesRegex(R"(\[[0-9:.]{12}\] \[print_test\.cpp:[0-9]+:TestBody\] custom)"));
}

TEST_F(PrintTest, FlushWaitsForDelivery) {
    // The formatter holds the worker for 100 ms, so the flush begins before the line can be
    // delivered.
    print_info(PrintOpts{.use_prefix = false,
                         .on_pack =
                             [] {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                 return std::string();
                             }},
               "slow");
    print_flush();
    EXPECT_THAT(lines(), ElementsAre("slow"));
}

TEST_F(PrintTest, PrintingFromTheWorkerDoesNotBlock) {
    // The formatter runs on the worker, the one thread that empties the queue. If any call in it
    // waited for the queue, the worker would wait for itself and the test would hang.
    print_info(PrintOpts{.use_prefix = false,
                         .on_pack =
                             [] {
                                 print_info(PrintOpts{.use_prefix = false}, "nested");
                                 print_flush();  // would wait for itself
                                 print_off();
                                 print_on();
                                 return std::string();
                             }},
               "outer");
    print_flush();
    // "nested" is queued while "outer" is still being formatted, so it comes second.
    EXPECT_THAT(lines(), ElementsAre("outer", "nested"));
}

TEST_F(PrintTest, ManyThreadsKeepLinesWholeAndOrdered) {
    constexpr int threads = 8;
    constexpr int per_thread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i)
                print_info(PrintOpts{.use_prefix = false}, "thread", t, "line", i, std::string(40, 'x'));
        });
    }
    for (auto& w : workers) w.join();
    const auto out = lines();
    ASSERT_EQ(out.size(), static_cast<std::size_t>(threads * per_thread));
    // The next number expected from each thread; a new entry starts at 0. Threads may interleave
    // freely, but each one's lines must keep their order.
    std::map<int, int> next;
    const std::string tail = " " + std::string(40, 'x');
    for (const auto& line : out) {
        int t = -1, i = -1, used = 0;
        // %n stores how many characters were read and does not count in the result, hence 2. The
        // rest of the line must equal the tail exactly, which exposes lines cut short or mixed
        // together.
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d%n", &t, &i, &used), 2) << line;
        ASSERT_EQ(line.substr(static_cast<std::size_t>(used)), tail) << line;
        ASSERT_EQ(i, next[t]++) << line;
    }
}

// A console sink that holds every line until released, as a paused terminal
// or a full pipe holds the worker.
class StalledConsole : public testing::PrintCapture {
protected:
    void SetUp() override {
        testing::PrintCapture::SetUp();
        // Replaces the sink the base has just installed, so lines() stays empty here and tests use
        // got().
        print_set_console_sink([this](std::string_view line) {
            while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(mu_);
            got_.emplace_back(line);
        });
    }
    void TearDown() override {
        // The base's teardown closes and flushes the manager, which needs a worker free to drain
        // the queue, so the sink is released first. An interrupt left pending could end a later
        // flush early.
        release();
        clear_interrupt();
        testing::PrintCapture::TearDown();
    }
    void release() { released_ = true; }
    // Call it only after release(): before that, the flush would wait on the held sink.
    std::vector<std::string> got() {
        print_flush();
        std::lock_guard lock(mu_);
        return got_;
    }
    // Waits (at most 10 s) for `done`.
    template <typename F>
    static bool eventually(F done) {
        // 10000 polls of 1 ms. The last call decides, so a condition met during the final sleep
        // still counts.
        for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    }

private:
    // Set by the test thread and polled by the worker inside the sink.
    std::atomic<bool> released_{false};
    std::mutex mu_;
    std::vector<std::string> got_;
};

// A slow console makes producers wait instead of growing the queue; nothing
// is lost and the order holds.
TEST_F(StalledConsole, QueueStaysWithinItsBound) {
    auto& manager = Manager::instance();
    const std::size_t capacity = manager.queue_capacity();
    ASSERT_GT(capacity, 0u);
    // Three times the capacity, so the producer cannot finish while the sink is held.
    const int total = static_cast<int>(capacity) * 3;
    std::atomic<int> printed{0};
    std::thread producer([&] {
        for (int i = 0; i < total; ++i) {
            print_info(PrintOpts{.use_prefix = false}, "line", i);
            ++printed;
        }
    });
    ASSERT_TRUE(eventually([&] { return manager.queued() >= capacity; }));
    // Gives a producer that ignored the bound time to overrun it before the checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(manager.queued(), capacity);
    EXPECT_LT(printed.load(), total);  // the producer waits for room
    // Must come before the join: the producer is waiting for room that only the worker can make.
    release();
    producer.join();
    const auto out = got();
    ASSERT_EQ(out.size(), static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)], "line " + std::to_string(i));
}

// The filtered fast path never waits, however full the queue is.
TEST_F(StalledConsole, FilteredCallsNeverWait) {
    auto& manager = Manager::instance();
    std::thread producer([&] {
        // Exactly as many lines as the queue holds, so the wait below succeeds only if the line
        // held in the sink still counts as queued.
        for (std::size_t i = 0; i < manager.queue_capacity(); ++i) print_info("fill", i);
    });
    ASSERT_TRUE(eventually([&] { return manager.queued() >= manager.queue_capacity(); }));
    // DEBUG lies below the console's INFO and no file is open, so these calls are dropped before
    // they touch the queue.
    for (int i = 0; i < 100000; ++i) print_debug("filtered", i);  // would hang if it waited
    release();
    producer.join();
}

// flush() behind a stalled console: Ctrl-C ends the wait; nothing queued is lost.
TEST_F(StalledConsole, FlushEndsOnCtrlC) {
    print_info(PrintOpts{.use_prefix = false}, "held");
    // launch::async forces a separate thread; a deferred call would not start until get().
    auto flushed = std::async(std::launch::async, [] {
        try {
            print_flush();
            return "returned";
        } catch (const Interrupted&) {
            return "interrupted";
        }
    });
    // Time for the flush to begin waiting, so that the interrupt arrives during the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    request_interrupt();
    const bool ended = flushed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release();  // lets a flush that ignored Ctrl-C return, so the test ends either way
    EXPECT_TRUE(ended);
    EXPECT_STREQ(flushed.get(), "interrupted");
    // got() flushes too, and a pending interrupt would end that flush with an exception.
    clear_interrupt();
    EXPECT_THAT(got(), ElementsAre("held"));
}

// A forked child has no print worker; its exit must not wait for one (a hang
// fails by time-out). Any exit status will do: under the leak checker the
// vanished worker's memory shows as leaked.
TEST(PrintFork, ForkedChildExitDoesNotHang) {
    // The fast style forks without starting the program again, so the child inherits a manager
    // whose worker thread does not exist.
    GTEST_FLAG_SET(death_test_style, "fast");
    print_flush();  // the manager and its worker exist before the fork
    // The predicate accepts any normal exit; only a child ended by a signal fails it.
    EXPECT_EXIT(
        {
            print_off();
            print_error("queued in the child");
            std::exit(0);
        },
        [](int status) { return WIFEXITED(status); }, "");
}

TEST(ShortFunctionName, StripsTypesScopesAndParameters) {
    // The hard cases are characters with two meanings: the "<" of operator< opens no template
    // list, the first "()" of operator() is part of the name, and the parentheses inside
    // std::function<void(int)> belong to a parameter. A lambda is named as such, not after its
    // enclosing function, and make<T> keeps its template argument while the "[with ...]" note
    // goes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"int main()", "main"},
        {"void qzbp::comm::send(const Bytes&, int)", "send"},
        {"virtual void Foo_Test::TestBody()", "TestBody"},
        {"bool qzbp::Version::operator<(const qzbp::Version&) const", "operator<"},
        {"void qzbp::X::operator()()", "operator()"},
        {"qzbp::X::run()::<lambda()>", "<lambda>"},
        {"qzbp::X::run()::<lambda(int)> [with T = int]", "<lambda>"},
        {"std::vector<int> qzbp::make<T>(T) [with T = int]", "make<T>"},
        {"void qzbp::{anonymous}::helper(std::function<void(int)>)", "helper"},
        {"static qzbp::Manager& qzbp::Manager::instance()", "instance"},
        {"", ""},
    };
    for (const auto& [full, name] : cases) EXPECT_EQ(print_detail::short_function_name(full), name) << full;
}

}  // namespace
}  // namespace qzbp
