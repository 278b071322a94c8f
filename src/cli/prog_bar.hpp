#pragma once
// Progress bars of the command-line program.
//
// CountProgBar: a count bar advanced step by step (file and firmware
// transfers); it closes by itself when the position reaches the total.
// It counts bytes unless told otherwise (transfers are its users).
// TimeProgBar: fills a count bar over a known duration on a thread of its own
// and stops at 99 % until complete() says the work is done; its bar counts
// plain steps.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cli/term_progress.hpp"
#include "toolkit/progress.hpp"

namespace qzbp {

class CountProgBar : public ProgressDisplay {
public:
    explicit CountProgBar(ProgressUnit unit = ProgressUnit::Bytes);
    ~CountProgBar() override;
    CountProgBar(const CountProgBar&) = delete;
    CountProgBar& operator=(const CountProgBar&) = delete;

    void init(std::optional<std::int64_t> total = std::nullopt,
              std::optional<std::string> desc = std::nullopt) override;
    void update(std::int64_t n = 1) override;
    void reset() override;
    // Advances to the end (and so closes the bar) when a total is set.
    void complete();

    std::optional<std::int64_t> total() const;
    // Discards a shown bar, then keeps the new total for the next one.
    void set_total(std::optional<std::int64_t> total);

    void set_description(const std::string& desc);
    void clear();
    void refresh();

    std::int64_t position() const;
    bool shown() const;  // a renderer exists

    ProgressUnit unit() const;
    void set_unit(ProgressUnit unit);  // for the next bar shown

private:
    void ensure_renderer_locked();
    void reset_locked();
    void update_locked(std::int64_t n);

    mutable std::mutex mu_;
    std::unique_ptr<TermProgress> renderer_;
    std::int64_t pos_ = 0;
    std::optional<std::int64_t> total_;
    ProgressUnit unit_;
};

class TimeProgBar {
public:
    // Fills `bar` (a bar of its own when null; either way counting plain
    // steps) over `time_ms` milliseconds; below 100 ms fails with ValueError.
    TimeProgBar(CountProgBar* bar, double time_ms);
    explicit TimeProgBar(double time_ms) : TimeProgBar(nullptr, time_ms) {}
    ~TimeProgBar();
    TimeProgBar(const TimeProgBar&) = delete;
    TimeProgBar& operator=(const TimeProgBar&) = delete;

    // Stops the count-down and brings the bar to 100 % (it then closes).
    void complete();

    // Remaining time of the count-down in milliseconds; 0 once it ran out.
    double time_ms() const { return time_ms_.load(); }
    double unit() const { return unit_; }
    CountProgBar& bar() { return *bar_; }

private:
    void stop();
    void count_down();

    std::unique_ptr<CountProgBar> own_bar_;
    CountProgBar* bar_;
    double unit_;
    std::atomic<double> time_ms_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool exit_requested_ = false;
    std::thread thread_;
};

}  // namespace qzbp
