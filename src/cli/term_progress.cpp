/*
 * Draws a progress line that is rewritten in place, and formats its counts, rates and times. Calls
 * that move or relabel the bar change its state under mu_ and then use draw_locked, which limits
 * unforced draws and prints the text built by format_progress. hide() and show() take the line
 * away and bring it back while counting goes on; close() stops later draws. With no stream to draw
 * on, the object still counts.
 */
#include "cli/term_progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "toolkit/time.hpp"

namespace qzbp {

namespace {

constexpr double MIN_REDRAW_MS = 100.0;  // at most about ten draws a second

std::string clock_text(double seconds) {
    // Negative times become 0. Hours appear only from 3600 on: 3725 gives 1:02:05, 65 gives 01:05.
    const auto s = static_cast<long long>(std::max(0.0, seconds));
    if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

std::string rate_text(double per_s) {
    if (per_s <= 0 || !std::isfinite(per_s)) return "?it/s";
    // Slow rates are turned round to seconds per step: 0.25 a second reads 4.00s/it.
    if (per_s < 1) return fmt::format("{:.2f}s/it", 1.0 / per_s);
    return fmt::format("{:.2f}it/s", per_s);
}

std::string count_text(std::int64_t n, ProgressUnit unit) {
    return unit == ProgressUnit::Bytes ? human_bytes(static_cast<double>(n)) : std::to_string(n);
}

std::string per_second_text(double per_s, ProgressUnit unit) {
    if (unit == ProgressUnit::Steps) return rate_text(per_s);
    if (per_s <= 0 || !std::isfinite(per_s)) return "? B/s";
    return human_bytes(per_s, true);
}

// East Asian wide characters take two columns of the terminal.
bool wide(char32_t cp) {
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
           (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

// Columns the text takes on the terminal (UTF-8; a broken sequence counts
// one column a byte).
size_t display_width(const std::string& text) {
    size_t w = 0;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The leading byte's top bits give the sequence length; 0 marks a byte that cannot start a
        // sequence.
        const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > text.size()) {
            ++w;
            ++i;
            continue;
        }
        char32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        w += wide(cp) ? 2 : 1;
        i += len;
    }
    return w;
}

int terminal_width(std::FILE* out) {
    struct winsize ws {};
    // ioctl fails when the stream is not a terminal, and a terminal may report 0 columns; both
    // fall back to 80.
    if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

}  // namespace

std::string human_bytes(double bytes, bool per_second) {
    static constexpr const char* UNITS[] = {"B", "kB", "MB", "GB", "TB", "PB"};
    const char* suffix = per_second ? "/s" : "";
    if (!std::isfinite(bytes) || bytes < 0) bytes = 0;
    size_t u = 0;
    // 999.5 rather than 1000, because rounding would print 1000 of the smaller unit: 999500 gives
    // 1.00 MB, not 1000 kB.
    while (bytes >= 999.5 && u + 1 < std::size(UNITS)) {
        bytes /= 1000;
        ++u;
    }
    // whole bytes stay whole; scaled values keep three significant digits
    if (u == 0 && !per_second) return fmt::format("{:.0f} B", bytes);
    // The limits sit just below 10 and 100 for the same reason: 9.996 prints as 10.0, not 10.00.
    const int decimals = bytes < 9.995 ? 2 : bytes < 99.95 ? 1 : 0;
    return fmt::format("{:.{}f} {}{}", bytes, decimals, UNITS[u], suffix);
}

std::string format_progress(const std::string& desc, std::int64_t n, std::optional<std::int64_t> total,
                            double elapsed_ms, int width, ProgressUnit unit) {
    const double elapsed_s = std::max(0.0, elapsed_ms) / 1000.0;
    const double rate = elapsed_s > 0 ? static_cast<double>(n) / elapsed_s : 0.0;
    const std::string head = desc.empty() ? std::string() : desc + ": ";
    if (!total || *total <= 0) {
        if (unit == ProgressUnit::Bytes)
            return fmt::format("{}{} [{}, {}]", head, count_text(n, unit), clock_text(elapsed_s),
                               per_second_text(rate, unit));
        return fmt::format("{}{}it [{}, {}]", head, n, clock_text(elapsed_s), rate_text(rate));
    }
    const double frac = std::clamp(static_cast<double>(n) / static_cast<double>(*total), 0.0, 1.0);
    // integer arithmetic: 58/100 is 58 %, and 99.9 % shows 99 until done
    const auto pct = static_cast<int>(std::clamp<std::int64_t>(n * 100 / *total, 0, 100));
    // A position past the total makes this negative, which clock_text shows as 00:00.
    const std::string remaining = rate > 0 ? clock_text(static_cast<double>(*total - n) / rate) : "?";
    const std::string tail = fmt::format("| {}/{} [{}<{}, {}]", count_text(n, unit), count_text(*total, unit),
                                         clock_text(elapsed_s), remaining, per_second_text(rate, unit));
    const std::string front = fmt::format("{}{:3}%|", head, pct);
    // One column stays free so that the cursor does not wrap. At 50 of 100 steps after 5 s, width
    // 80 and no description, the front takes 5 columns and the tail 33, leaving 41 cells, of which
    // 20 are filled.
    const int room = width - 1 - static_cast<int>(display_width(front) + display_width(tail));
    const int cells = std::max(room, 0);
    const int filled = static_cast<int>(frac * cells);
    return front + std::string(filled, '#') + std::string(cells - filled, ' ') + tail;
}

TermProgress::TermProgress(std::optional<std::int64_t> total, std::FILE* out, ProgressUnit unit)
    : out_(out), total_(total), start_ms_(time_now_ms()), unit_(unit) {
    // A stream passed in is used without a terminal test; only the stderr default needs one.
    if (!out_ && isatty(STDERR_FILENO)) out_ = stderr;
    if (out_) {
        set_live_bar(this);
        std::lock_guard lock(mu_);
        draw_locked(true);
    }
}

TermProgress::~TermProgress() {
    close();
    clear_live_bar(this);
}

void TermProgress::update(std::int64_t n) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    n_ += n;
    // Reaching the total forces a draw, otherwise the last step could be lost to the redraw limit.
    draw_locked(total_ && n_ >= *total_);
}

void TermProgress::set_description(const std::string& desc) {
    std::lock_guard lock(mu_);
    desc_ = desc;
    draw_locked(true);
}

void TermProgress::clear() {
    std::lock_guard lock(mu_);
    wipe_locked();
}

void TermProgress::refresh() {
    std::lock_guard lock(mu_);
    draw_locked(true);
}

void TermProgress::close() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        if (out_ && !hidden_) {
            // A throttled update may have left an older count on screen, so it is redrawn before
            // the newline. closed_ is set afterwards, because draw_locked does nothing once it is
            // true.
            if (!drawn_ || drawn_n_ != n_) draw_locked(true);
            std::fputc('\n', out_);
            std::fflush(out_);
        }
        closed_ = true;
    }
    clear_live_bar(this);
}

std::int64_t TermProgress::n() const {
    std::lock_guard lock(mu_);
    return n_;
}

std::string TermProgress::description() const {
    std::lock_guard lock(mu_);
    return desc_;
}

void TermProgress::hide() {
    std::lock_guard lock(mu_);
    wipe_locked();
    hidden_ = true;
}

void TermProgress::show() {
    std::lock_guard lock(mu_);
    // Must come first: draw_locked returns at once while hidden_ is true.
    hidden_ = false;
    draw_locked(true);
}

// Callers must hold mu_, so nothing in here may use n() or description(), which would lock it
// again.
void TermProgress::draw_locked(bool force) {
    if (!out_ || closed_ || hidden_) return;
    const double now = time_now_ms();
    if (!force && now - last_draw_ms_ < MIN_REDRAW_MS) return;
    last_draw_ms_ = now;
    const std::string line = format_progress(desc_, n_, total_, now - start_ms_, terminal_width(out_), unit_);
    std::fflush(stdout);  // console lines written so far come first on the screen
    // Returns to column 0 and clears the line, so a shorter text leaves no remains of a longer
    // one; without a newline the next draw lands on the same line.
    std::fprintf(out_, "\r\033[K%s", line.c_str());
    std::fflush(out_);
    drawn_ = true;
    drawn_n_ = n_;
}

void TermProgress::wipe_locked() {
    if (!out_ || closed_ || !drawn_) return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
}

}  // namespace qzbp
