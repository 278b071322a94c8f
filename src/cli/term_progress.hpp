#pragma once
// A one-line progress bar on the terminal: description, percentage, bar,
// count, elapsed and remaining time, rate. The bar takes whatever the
// terminal's width leaves (read again at every draw, so a resized window is
// followed); byte counts show in kB/MB/GB and their rate in MB/s. It draws on
// standard error only when that is a terminal, at most about ten times a
// second, and steps aside for console lines (see toolkit/progress.hpp).
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "toolkit/progress.hpp"

namespace qzbp {

// What a bar counts: plain steps ("50/100", "10.00it/s") or bytes
// ("1.23 MB/8.00 MB", "12.3 MB/s").
enum class ProgressUnit { Steps, Bytes };

// A byte count (or, with `per_second`, a rate) in decimal units with three
// significant digits: "512 B", "1.23 MB", "12.3 MB/s".
std::string human_bytes(double bytes, bool per_second = false);

// The bar's text for a position, total (absent or 0: unknown) and elapsed
// time, `width` columns wide (the numbers stay when the bar has no room).
std::string format_progress(const std::string& desc, std::int64_t n, std::optional<std::int64_t> total,
                            double elapsed_ms, int width = 80, ProgressUnit unit = ProgressUnit::Steps);

class TermProgress : public LiveBar {
public:
    // `out` null: standard error when it is a terminal, else nothing is drawn.
    explicit TermProgress(std::optional<std::int64_t> total = std::nullopt, std::FILE* out = nullptr,
                          ProgressUnit unit = ProgressUnit::Steps);
    ~TermProgress() override;
    TermProgress(const TermProgress&) = delete;
    TermProgress& operator=(const TermProgress&) = delete;

    void update(std::int64_t n = 1);
    void set_description(const std::string& desc);
    void clear();    // wipes the bar's line; the next draw brings it back
    void refresh();  // draws now
    void close();    // final draw and end of line; further calls do nothing

    std::int64_t n() const;
    std::optional<std::int64_t> total() const { return total_; }
    std::string description() const;

    void hide() override;
    void show() override;

private:
    void draw_locked(bool force);
    void wipe_locked();

    mutable std::mutex mu_;
    std::FILE* out_;
    std::optional<std::int64_t> total_;
    std::string desc_;
    std::int64_t n_ = 0;
    double start_ms_;
    double last_draw_ms_ = -1e18;
    bool drawn_ = false;
    std::int64_t drawn_n_ = 0;
    bool hidden_ = false;
    bool closed_ = false;
    ProgressUnit unit_;
};

}  // namespace qzbp
