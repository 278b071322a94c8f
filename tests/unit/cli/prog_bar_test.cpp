#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli/prog_bar.hpp"
#include "cli/term_progress.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {
namespace {

TEST(FormatProgress, PercentCountElapsedAndRate) {
    const struct {
        std::int64_t n;
        std::optional<std::int64_t> total;
        double elapsed_ms;
        const char* text;
    } cases[] = {
        {0, 100, 0, "  0%|                         | 0/100 [00:00<?, ?it/s]"},
        {50, 100, 5000, " 50%|############             | 50/100 [00:05<00:05, 10.00it/s]"},
        {58, 100, 1000, " 58%|##############           | 58/100 [00:01<00:00, 58.00it/s]"},
        {999, 1000, 1000, " 99%|######################## | 999/1000 [00:01<00:00, 999.00it/s]"},
        {1000, 1000, 2000, "100%|#########################| 1000/1000 [00:02<00:00, 500.00it/s]"},
        {3, 100, 6000, "  3%|                         | 3/100 [00:06<03:14, 2.00s/it]"},
        {7, std::nullopt, 3500, "7it [00:03, 2.00it/s]"},
        {7, 0, 3500, "7it [00:03, 2.00it/s]"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_progress("", c.n, c.total, c.elapsed_ms), c.text) << c.n;
    EXPECT_EQ(format_progress("f.bin", 1, 2, 1000, 200).rfind("f.bin:  50%|", 0), 0u);
}

TEST(FormatProgress, NarrowTerminalDropsTheBarNotTheNumbers) {
    const std::string line = format_progress("", 50, 100, 5000, 30);
    EXPECT_EQ(line, " 50%|| 50/100 [00:05<00:05, 10.00it/s]");
}

// The bar draws into a file here, as it would on a terminal.
std::string drawn(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    return text;
}

TEST(TermProgress, StepsAsideForConsoleLines) {
    std::FILE* f = std::tmpfile();
    ASSERT_TRUE(f);
    {
        TermProgress bar(10, f);
        EXPECT_NE(drawn(f).find("0/10"), std::string::npos);
        ASSERT_TRUE(console_line_begin());  // a console line is about to be written: the bar is wiped
        EXPECT_TRUE(drawn(f).ends_with("\r\033[K"));
        bar.update(10);  // no drawing while the line is written
        EXPECT_EQ(drawn(f).find("10/10"), std::string::npos);
        console_line_end();  // drawn again below the line
        EXPECT_NE(drawn(f).find("10/10"), std::string::npos);
        bar.close();
        EXPECT_TRUE(drawn(f).ends_with("\n"));
        EXPECT_FALSE(console_line_begin());  // a closed bar is no longer live
    }
    EXPECT_FALSE(console_line_begin());
    std::fclose(f);
}

TEST(CountProgBar, ClosesWhenThePositionReachesTheTotal) {
    CountProgBar bar;
    bar.init(1000, std::string("f.bin"));
    EXPECT_TRUE(bar.shown());
    bar.update(400);
    EXPECT_EQ(bar.position(), 400);
    EXPECT_TRUE(bar.shown());
    bar.update(600);
    EXPECT_FALSE(bar.shown());
    EXPECT_EQ(bar.position(), 0);
    EXPECT_EQ(bar.total(), 0);
    bar.complete();  // nothing left to complete
    EXPECT_FALSE(bar.shown());
    EXPECT_EQ(bar.position(), 0);
}

TEST(CountProgBar, SettingTheTotalDiscardsTheShownBar) {
    CountProgBar bar;
    bar.init(10);
    bar.update(3);
    bar.set_total(50);
    EXPECT_FALSE(bar.shown());
    EXPECT_EQ(bar.position(), 0);
    EXPECT_EQ(bar.total(), 50);
    bar.update(20);  // the next bar uses the new total
    EXPECT_TRUE(bar.shown());
    bar.complete();
    EXPECT_FALSE(bar.shown());
}

TEST(CountProgBar, WithoutTotalNeverClosesByItselfAndCompleteDoesNothing) {
    CountProgBar bar;
    bar.init();
    bar.update(5);
    bar.complete();
    EXPECT_TRUE(bar.shown());
    EXPECT_EQ(bar.position(), 5);
    bar.reset();
    EXPECT_FALSE(bar.shown());
}

TEST(TimeProgBar, RejectsDurationsBelow100ms) {
    EXPECT_THROW(TimeProgBar(99), ValueError);
    EXPECT_NO_THROW(TimeProgBar(100));
}

TEST(TimeProgBar, StopsAt99UntilComplete) {
    CountProgBar bar;
    TimeProgBar timed(&bar, 150);  // 99 steps of 1.5 ms
    EXPECT_DOUBLE_EQ(timed.unit(), 1.5);
    for (int i = 0; i < 200 && timed.time_ms() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // any further step would show now
    EXPECT_EQ(timed.time_ms(), 0.0);
    EXPECT_EQ(bar.position(), 99);
    EXPECT_TRUE(bar.shown());
    timed.complete();
    EXPECT_FALSE(bar.shown());  // 100 %: closed
    EXPECT_EQ(bar.position(), 0);
}

TEST(TimeProgBar, CompleteHalfWayStopsTheCountDownAtOnce) {
    CountProgBar bar;
    {
        TimeProgBar timed(&bar, 100000);  // 1 s steps: far from done
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(bar.position(), 1);
        EXPECT_NEAR(timed.time_ms(), 98000, 1e-6);
        timed.complete();
        EXPECT_EQ(timed.time_ms(), 0.0);
        EXPECT_FALSE(bar.shown());
    }
    EXPECT_EQ(bar.position(), 0);  // destruction after complete adds nothing
}

}  // namespace
}  // namespace qzbp
