/*
 * Checks the text of a progress line and the objects that draw it. Formatting is a pure function
 * of position, total, elapsed time, width and unit, so its results are compared exactly. The
 * terminal bar draws such lines to a stream and gives way to console lines, the counting bar opens
 * and closes by position, and the timed bar moves a counting bar in steps of its own. The timed
 * tests depend on real time and leave wide margins for it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cli/prog_bar.hpp"
#include "cli/term_progress.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {
namespace {

// The percentage is cut, not rounded: 999 of 1000 shows 99%. Below one step per second the rate
// turns into seconds per step: 3 steps in 6 s are 2.00s/it, and the remaining 97 need 194 s, shown
// as 03:14. A total of 0 is treated like no total, which leaves count, time and rate without a
// bar.
TEST(FormatProgress, PercentCountElapsedAndRate) {
    const struct {
        std::int64_t n;
        std::optional<std::int64_t> total;
        double elapsed_ms;
        const char* text;
    } cases[] = {
        // 80 columns: the bar takes what the numbers leave of 79
        {0, 100, 0, "  0%|                                                  | 0/100 [00:00<?, ?it/s]"},
        {50, 100, 5000, " 50%|####################                     | 50/100 [00:05<00:05, 10.00it/s]"},
        {58, 100, 1000, " 58%|#######################                  | 58/100 [00:01<00:00, 58.00it/s]"},
        {999, 1000, 1000, " 99%|##################################### | 999/1000 [00:01<00:00, 999.00it/s]"},
        {1000, 1000, 2000, "100%|#####################################| 1000/1000 [00:02<00:00, 500.00it/s]"},
        {3, 100, 6000, "  3%|#                                          | 3/100 [00:06<03:14, 2.00s/it]"},
        {7, std::nullopt, 3500, "7it [00:03, 2.00it/s]"},
        {7, 0, 3500, "7it [00:03, 2.00it/s]"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_progress("", c.n, c.total, c.elapsed_ms), c.text) << c.n;
    // rfind with position 0 tests for a beginning, here the label in front of the percentage.
    EXPECT_EQ(format_progress("f.bin", 1, 2, 1000, 200).rfind("f.bin:  50%|", 0), 0u);
}

TEST(FormatProgress, NarrowTerminalDropsTheBarNotTheNumbers) {
    const std::string line = format_progress("", 50, 100, 5000, 30);
    // The numbers alone take 38 columns, more than the 30 given, so the bar shrinks to no cells
    // and the line runs over.
    EXPECT_EQ(line, " 50%|| 50/100 [00:05<00:05, 10.00it/s]");
}

// Columns of a line as the terminal shows it: two for a CJK ideograph
// (three bytes from 0xE4 to 0xE9 in UTF-8), one for any other character.
size_t columns(const std::string& text) {
    size_t n = 0;
    // Continuation bytes have the top bits 10 and add nothing, so each character is counted once,
    // at its first byte. The name 固件.bin is 10 bytes but 8 columns. The unsigned type matters: as
    // a signed char these bytes would be negative and fail the range test.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? (c >= 0xE4 && c <= 0xE9 ? 2 : 1) : 0;
    return n;
}

TEST(FormatProgress, TheBarFillsTheTerminalLeavingTheLastColumn) {
    for (const int width : {80, 100, 132, 250}) {
        for (const auto unit : {ProgressUnit::Steps, ProgressUnit::Bytes}) {
            const std::string line = format_progress("固件.bin", 4000000, 8000000, 1000, width, unit);
            EXPECT_EQ(columns(line), static_cast<size_t>(width - 1)) << width << " " << line;
            // half done: half the cells filled
            const size_t open = line.find('|'), close = line.find('|', open + 1);
            const std::string cells = line.substr(open + 1, close - open - 1);
            // Integer division rounds an odd number of cells down, as the bar must do.
            EXPECT_EQ(std::count(cells.begin(), cells.end(), '#'), static_cast<long>(cells.size() / 2)) << line;
        }
    }
}

// The unit is chosen after rounding: 999499 is still 999 kB, but 999500 would round to 1000 kB and
// becomes 1.00 MB. Bytes without a prefix are whole numbers from 1 up, and a negative value is
// shown as 0 B.
TEST(HumanBytes, ThreeSignificantDigitsInDecimalUnits) {
    const struct {
        double value;
        bool per_second;
        const char* text;
    } cases[] = {
        {0, false, "0 B"},
        {999, false, "999 B"},
        {1000, false, "1.00 kB"},
        {1234, false, "1.23 kB"},
        {99949, false, "99.9 kB"},
        {999499, false, "999 kB"},
        {999500, false, "1.00 MB"},
        {1233528, false, "1.23 MB"},
        {8000000, false, "8.00 MB"},
        {5e12, false, "5.00 TB"},
        {12321382.35, true, "12.3 MB/s"},
        {0.5, true, "0.50 B/s"},
        {512, true, "512 B/s"},
        {-3, false, "0 B"},
    };
    for (const auto& c : cases) EXPECT_EQ(human_bytes(c.value, c.per_second), c.text) << c.value;
}

TEST(FormatProgress, ByteCountsAndRatesInHumanUnits) {
    // the transfer of the field report: 1233528 of 8000000 bytes in 100 ms
    const std::string line = format_progress("f.bin", 1233528, 8000000, 100, 100, ProgressUnit::Bytes);
    EXPECT_EQ(line.rfind("f.bin:  15%|", 0), 0u) << line;
    // 1233528 bytes in 0.1 s are 12.3 MB/s. The other 6766472 bytes need about 0.55 s, which is
    // cut to 00:00.
    EXPECT_TRUE(line.ends_with("| 1.23 MB/8.00 MB [00:00<00:00, 12.3 MB/s]")) << line;
    EXPECT_EQ(format_progress("f.bin", 1500, std::nullopt, 3000, 80, ProgressUnit::Bytes),
              "f.bin: 1.50 kB [00:03, 500 B/s]");
    // With nothing done in no time there is no rate, so rate and remaining time are question
    // marks. The four cells bring the line to 39 of the 40 columns.
    EXPECT_EQ(format_progress("", 0, 2000, 0, 40, ProgressUnit::Bytes), "  0%|    | 0 B/2.00 kB [00:00<?, ? B/s]");
}

// The bar draws into a file here, as it would on a terminal.
std::string drawn(std::FILE* f) {
    // The flush brings buffered output into the file before it is read back from the start.
    std::fflush(f);
    std::rewind(f);
    std::string text;
    // c is an int so that EOF differs from each byte value. Reading up to EOF also leaves the
    // position at the end, so the bar's next output is appended and the stream may go from reading
    // to writing.
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    return text;
}

TEST(TermProgress, StepsAsideForConsoleLines) {
    std::FILE* f = std::tmpfile();
    ASSERT_TRUE(f);
    {
        // The inner block destroys the bar before the stream it draws to is closed.
        TermProgress bar(10, f);
        EXPECT_NE(drawn(f).find("0/10"), std::string::npos);
        ASSERT_TRUE(console_line_begin());  // a console line is about to be written: the bar is wiped
        // The carriage return goes to the first column and the escape sequence erases to the end
        // of the line, which frees the line for console text.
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

TEST(TermProgress, DrawsByteBarsInHumanUnits) {
    std::FILE* f = std::tmpfile();
    ASSERT_TRUE(f);
    {
        TermProgress bar(8000000, f, ProgressUnit::Bytes);
        bar.update(1233528);
        bar.close();
        const std::string text = drawn(f);
        EXPECT_NE(text.find("1.23 MB/8.00 MB"), std::string::npos) << text;
        EXPECT_NE(text.find("B/s]"), std::string::npos) << text;
        // The step unit must not appear in any of the drawings, the first one included.
        EXPECT_EQ(text.find("it/s"), std::string::npos) << text;
    }
    std::fclose(f);
}

TEST(ProgBars, TransfersCountBytesTimedBarsCountSteps) {
    CountProgBar transfer;
    EXPECT_EQ(transfer.unit(), ProgressUnit::Bytes);
    TimeProgBar own(100000);
    EXPECT_EQ(own.bar().unit(), ProgressUnit::Steps);
    CountProgBar given;
    TimeProgBar timed(&given, 100000);
    // A timed bar sets the bar it is given to steps, since its position counts hundredths of the
    // duration and not bytes.
    EXPECT_EQ(given.unit(), ProgressUnit::Steps);
}

TEST(CountProgBar, ClosesWhenThePositionReachesTheTotal) {
    CountProgBar bar;
    bar.init(1000, std::string("f.bin"));
    EXPECT_TRUE(bar.shown());
    bar.update(400);
    EXPECT_EQ(bar.position(), 400);
    EXPECT_TRUE(bar.shown());
    bar.update(600);
    // 400 + 600 reaches the total of 1000. The bar closes by itself and clears position and total,
    // so the object is ready for another transfer.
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
    // A new total would make the drawn bar wrong, so the bar and its position are dropped; the
    // next update opens a new one.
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
    // Without a total there is no end to move to, so the bar stays open at 5 until reset removes
    // it.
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
    // A step is a hundredth of the duration, 150 / 100 = 1.5 ms. The last step is left to
    // complete, so the bar cannot show 100 % before the work is done.
    TimeProgBar timed(&bar, 150);  // 99 steps of 1.5 ms
    EXPECT_DOUBLE_EQ(timed.unit(), 1.5);
    // The wait is bounded: 200 rounds of 10 ms, about 2 s at the least, where the steps need some
    // 150 ms. A stuck count-down fails the checks below instead of hanging.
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
        // The first step is taken at the start, not after the first second. 98 of the 99 steps
        // remain, 98 * 1000 ms = 98000 ms.
        EXPECT_EQ(bar.position(), 1);
        EXPECT_NEAR(timed.time_ms(), 98000, 1e-6);
        timed.complete();
        // The count-down is over as soon as complete returns, although most of the 100 s were
        // left.
        EXPECT_EQ(timed.time_ms(), 0.0);
        EXPECT_FALSE(bar.shown());
    }
    EXPECT_EQ(bar.position(), 0);  // destruction after complete adds nothing
}

}  // namespace
}  // namespace qzbp
