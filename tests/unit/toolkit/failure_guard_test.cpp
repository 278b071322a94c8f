/*
 * Checks three helpers: guards that turn exceptions into return values, the text of transfer
 * rates, and prompts that ask for confirmation. The guards share one rule, that an interrupt
 * passes through them, and just_try is the exception to it. Rate tests pass in their own clock and
 * prompt tests pass in string streams, so nothing waits for time or a user. Scopes matter for the
 * rate objects, since a line may still be printed when one is destroyed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "toolkit/errors.hpp"
#include "toolkit/failure_guard.hpp"
#include "toolkit/rate.hpp"
#include "toolkit/sure_input.hpp"
#include "print_capture.hpp"

namespace qzbp {
namespace {

TEST(ExceptWrapper, TurnsFailuresIntoFalseOrEmpty) {
    // The result follows the callable's type: one returning nothing gives true or false, an int
    // comes back as an optional, and a shared_ptr stays a plain pointer with null for failure.
    EXPECT_TRUE(except_wrapper([] {}));
    EXPECT_FALSE(except_wrapper([] { throw ValueError("bad"); }));
    EXPECT_TRUE(except_wrapper([](bool b) { return b; }, true));
    EXPECT_EQ(except_wrapper([](int a, int b) { return a + b; }, 2, 3), std::optional<int>(5));
    EXPECT_EQ(except_wrapper([]() -> int { throw std::runtime_error("x"); }), std::nullopt);
    EXPECT_EQ(except_wrapper([]() -> std::shared_ptr<int> { throw KeyError("k"); }), nullptr);
}

TEST(ExceptWrapper, NeverAbsorbsAnInterrupt) {
    EXPECT_THROW(except_wrapper([] { throw Interrupted{}; }), Interrupted);
    EXPECT_THROW(except_wrapper_ex([]() -> int { throw Interrupted{}; }, -1), Interrupted);
    // Even the guard that replaces failures leaves this one alone, so ValueError must not appear
    // here.
    EXPECT_THROW(except_transfer(ValueError("other"), [] { throw Interrupted{}; }), Interrupted);
    // The real path: a pending Ctrl-C raised by check_interrupt() inside a guard.
    request_interrupt();
    EXPECT_THROW(except_wrapper([] { check_interrupt(); }), Interrupted);
    // The request is process-wide state; left set, it would make a later check_interrupt() throw
    // in an unrelated test.
    clear_interrupt();
}

TEST(ExceptWrapper, ReportNamesKindAndMessage) {
    // The library's own errors are named without a namespace, while standard ones keep std::.
    EXPECT_EQ(failure_report(ValueError("bad value")), "ValueError: bad value");
    EXPECT_EQ(failure_report(std::runtime_error("boom")), "std::runtime_error: boom");
}

TEST(ExceptWrapperEx, RetvalAndExitFunc) {
    int exits = 0;
    // The exit function runs on failure only, so the counter stays at 0 after this call.
    EXPECT_EQ(except_wrapper_ex([] { return 4; }, -1, [&] { ++exits; }), 4);
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(except_wrapper_ex([]() -> int { throw Error("x"); }, -1, [&] { ++exits; }), -1);
    EXPECT_EQ(exits, 1);
    except_wrapper_ex_noret([] { throw Error("x"); }, [&] { ++exits; });
    EXPECT_EQ(exits, 2);

    struct Conn {
        int closed = 0;
    } conn;
    // The object goes by reference to both the body and the exit function, so the close is counted
    // on conn itself.
    const bool ok = object_except_wrapper_ex(
        conn, [](Conn&) -> bool { throw Error("lost"); }, false, [](Conn& c) { ++c.closed; });
    EXPECT_FALSE(ok);
    EXPECT_EQ(conn.closed, 1);
}

TEST(ExceptTransfer, ReplacesTheFailure) {
    EXPECT_EQ(except_transfer(TimeoutError("t"), [] { return 3; }), 3);
    try {
        // A KeyError that got through would not match the catch below and would fail the test.
        except_transfer(TimeoutError("replaced"), [] { throw KeyError("k"); });
        ADD_FAILURE();
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "replaced");
    }
}

TEST(JustTry, SwallowsEverything) {
    EXPECT_NO_THROW(just_try([] { throw ValueError("x"); }));
    // Unlike the guards above, this one absorbs an interrupt as well.
    EXPECT_NO_THROW(just_try([] { throw Interrupted{}; }, "ignored"));
}

TEST(RateText, UnitsAndFloatForm) {
    // The rate is size * 1000 / ms, divided by 1024 once or twice: 3145728 bytes in 2000 ms are
    // 1572864 B/S, or 1.5 MB/S. Zero time gives Infinity, but zero bytes in zero time give 0.0 and
    // not NaN.
    const struct {
        std::uint64_t size;
        double ms;
        const char* text;
    } cases[] = {
        {3145728, 2000, "f: rate 1.5 MB/S in 3145728 Bytes, 2.0 S"},
        // Exactly 1048576 B/S is not above the MB threshold (both tests are strict).
        {2097152, 2000, "f: rate 1024.0 KB/S in 2097152 Bytes, 2.0 S"},
        {1048577, 1000, "f: rate 1.0000009536743164 MB/S in 1048577 Bytes, 1.0 S"},
        {1024, 1000, "f: rate 1024.0 B/S in 1024 Bytes, 1.0 S"},
        {1025, 1000, "f: rate 1.0009765625 KB/S in 1025 Bytes, 1.0 S"},
        {100, 300, "f: rate 333.33333333333337 B/S in 100 Bytes, 0.3 S"},
        {5, 0, "f: rate Infinity MB/S in 5 Bytes, 0.0 S"},
        {0, 0, "f: rate 0.0 B/S in 0 Bytes, 0.0 S"},
    };
    for (const auto& c : cases) EXPECT_EQ(rate_text("f", c.size, c.ms), c.text);
}

TEST(RateGet, FileSizeAndLabel) {
    const auto path = std::filesystem::temp_directory_path() / ("qzbp_rate_" + std::to_string(::getpid()) + ".bin");
    // The clock counts milliseconds and is captured by reference, so adding to now makes time
    // pass.
    double now = 1000;
    {
        RateGet rate(7, path.string(), std::nullopt, [&] { return now; });
        std::ofstream(path, std::ios::binary) << std::string(3000, 'x');  // written inside the scope
        now += 1500;
        // The size is read from the file when the report is made, so 3000 replaces the 7 passed
        // in: 3000 / 1.5 / 1024 = 1.953125. The label falls back to the file name.
        EXPECT_EQ(rate.report(), path.filename().string() + ": rate 1.953125 KB/S in 3000 Bytes, 1.5 S");
    }
    {
        // This file does not exist, so the size passed in is used.
        RateGet rate(7, (path.string() + ".none"), "upload", [&] { return now; });
        now += 1000;
        EXPECT_EQ(rate.report(), "upload: rate 7.0 B/S in 7 Bytes, 1.0 S");
    }
    std::filesystem::remove(path);
    // Measuring does not guard: an exception from the body reaches the caller.
    EXPECT_THROW(rate_get([]() -> int { throw ValueError("body"); }, 1), ValueError);
}

// A transfer the device refused moved no bytes: no rate line for it.
TEST(RateGet, OnlyTakenTransfersReportARate) {
    CapturedLines lines;
    const struct {
        const char* label;
        bool taken;
    } cases[] = {{"refused.bin", false}, {"taken.bin", true}};
    for (const auto& c : cases) {
        // The callable's answer is handed back unchanged and also decides whether a line is
        // printed.
        EXPECT_EQ(rate_get_taken([&] { return c.taken; }, 2000000, std::nullopt, c.label), c.taken);
        EXPECT_EQ(lines.with(std::string(c.label) + ": rate ").size(), c.taken ? 1u : 0u) << c.label;
    }
    {
        RateGet rate(5, std::nullopt, "discarded.bin");
        rate.discard();
    }
    EXPECT_TRUE(lines.with("discarded.bin: rate ").empty());
}

TEST(SureInput, AnswersDecide) {
    // Without a word, y or yes is accepted and case is ignored. A given word must match exactly,
    // so erase does not pass for ERASE. An empty line and the end of input both refuse.
    const struct {
        std::optional<std::string> sure;
        const char* answer;
        bool ok;
    } cases[] = {
        {std::nullopt, "y\n", true},   {std::nullopt, "Yes\n", true}, {std::nullopt, "\n", false},
        {std::nullopt, "no\n", false}, {std::nullopt, "", false},     {"ERASE", "ERASE\n", true},
        {"ERASE", "erase\n", false},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.answer);
        std::ostringstream out;
        if (c.ok) EXPECT_NO_THROW(sure_input(std::nullopt, c.sure, in, out)) << c.answer;
        else EXPECT_THROW(sure_input(std::nullopt, c.sure, in, out), Error) << c.answer;
    }
    std::istringstream in("x\n");
    std::ostringstream out;
    EXPECT_THROW(sure_input(std::nullopt, "OK", in, out), Error);
    EXPECT_EQ(out.str(), "input 'OK' to continue else exit: ");
}

TEST(SureInputCycle, AsksAgainUntilDecided) {
    // An empty line asks again here, where sure_input() refuses at once. Three answers therefore
    // produce three prompts.
    std::istringstream in("maybe\n\nY\n");
    std::ostringstream out;
    sure_input_cycle(std::nullopt, std::nullopt, in, out);
    const std::string prompt = "input 'yes/y' to continue or 'no/n' to exit: ";
    EXPECT_EQ(out.str(), prompt + prompt + prompt);

    // "go" differs from GO in case and leads to another question; "exit" then refuses.
    std::istringstream in2("go\nexit\n");
    EXPECT_THROW(sure_input_cycle(std::nullopt, "GO", in2, out), Error);
    std::istringstream in3("nope\n");
    EXPECT_THROW(sure_input_cycle(std::nullopt, std::nullopt, in3, out), Error);
    // End of input refuses instead of asking forever.
    std::istringstream in4("maybe\n");
    EXPECT_THROW(sure_input_cycle(std::nullopt, std::nullopt, in4, out), Error);
}

}  // namespace
}  // namespace qzbp
