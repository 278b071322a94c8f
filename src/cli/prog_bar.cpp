/*
 * Draws progress either by counted amounts or by elapsed time. CountProgBar creates its renderer
 * on first need and drops it when the position meets the total, with mu_ guarding all of its
 * state. TimeProgBar runs a thread that feeds 99 single steps into a CountProgBar, and complete()
 * supplies the last one after joining that thread.
 */
#include "cli/prog_bar.hpp"

#include <pthread.h>

#include <chrono>

#include "cli/term_progress.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {

CountProgBar::CountProgBar(ProgressUnit unit) : unit_(unit) {}
CountProgBar::~CountProgBar() = default;

void CountProgBar::init(std::optional<std::int64_t> total, std::optional<std::string> desc) {
    std::lock_guard lock(mu_);
    reset_locked();
    total_ = total;
    ensure_renderer_locked();
    if (desc) renderer_->set_description(*desc);
}

void CountProgBar::update(std::int64_t n) {
    std::lock_guard lock(mu_);
    update_locked(n);
}

// The _locked methods expect the caller to hold mu_, which is not recursive, so they must not call
// the public ones.
void CountProgBar::update_locked(std::int64_t n) {
    ensure_renderer_locked();
    pos_ += n;
    renderer_->update(n);
    // Only an exact hit closes the bar; a position that jumps past the total leaves it open.
    if (total_ && pos_ == *total_) reset_locked();
}

void CountProgBar::reset() {
    std::lock_guard lock(mu_);
    reset_locked();
}

void CountProgBar::reset_locked() {
    if (renderer_) {
        renderer_->close();
        renderer_.reset();
    }
    pos_ = 0;
    total_ = 0;
}

void CountProgBar::complete() {
    std::lock_guard lock(mu_);
    // The missing remainder makes the position equal the total, so update_locked closes the bar.
    // That zeroes total_, and a repeated call does nothing.
    if (total_ && *total_ != 0) update_locked(*total_ - pos_);
}

std::optional<std::int64_t> CountProgBar::total() const {
    std::lock_guard lock(mu_);
    return total_;
}

void CountProgBar::set_total(std::optional<std::int64_t> total) {
    std::lock_guard lock(mu_);
    // The reset has to come first because it sets total_ to 0.
    reset_locked();
    total_ = total;
}

void CountProgBar::set_description(const std::string& desc) {
    std::lock_guard lock(mu_);
    ensure_renderer_locked();
    renderer_->set_description(desc);
}

void CountProgBar::clear() {
    std::lock_guard lock(mu_);
    ensure_renderer_locked();
    renderer_->clear();
}

void CountProgBar::refresh() {
    std::lock_guard lock(mu_);
    ensure_renderer_locked();
    renderer_->refresh();
}

std::int64_t CountProgBar::position() const {
    std::lock_guard lock(mu_);
    return pos_;
}

bool CountProgBar::shown() const {
    std::lock_guard lock(mu_);
    return renderer_ != nullptr;
}

ProgressUnit CountProgBar::unit() const {
    std::lock_guard lock(mu_);
    return unit_;
}

void CountProgBar::set_unit(ProgressUnit unit) {
    std::lock_guard lock(mu_);
    unit_ = unit;
}

void CountProgBar::ensure_renderer_locked() {
    if (!renderer_) {
        std::optional<std::int64_t> total;
        // A zero or unset total reaches the renderer as no total.
        if (total_ && *total_ > 0) total = total_;
        renderer_ = std::make_unique<TermProgress>(total, nullptr, unit_);
    }
}

TimeProgBar::TimeProgBar(CountProgBar* bar, double time_ms) : bar_(bar), unit_(time_ms / 100.0) {
    // Written as a negated comparison so that NaN is rejected too.
    if (!(time_ms >= 100))
        throw ValueError("TimeProgBar: time_ms must be at least 100, got " + std::to_string(time_ms));
    if (!bar_) {
        own_bar_ = std::make_unique<CountProgBar>(ProgressUnit::Steps);
        bar_ = own_bar_.get();
    }
    bar_->set_unit(ProgressUnit::Steps);
    // For 5000 ms a step lasts 50 ms and the count-down starts at 4950.
    time_ms_ = 99 * unit_;
    bar_->set_total(100);
    // Started last, once everything count_down() reads is set. A bar passed in must outlive this
    // object.
    thread_ = std::thread([this] { count_down(); });
}

TimeProgBar::~TimeProgBar() { complete(); }

void TimeProgBar::count_down() {
    pthread_setname_np(pthread_self(), "TimeProgBar");
    const auto step = std::chrono::duration<double, std::milli>(unit_);
    std::unique_lock lock(mu_);
    for (int i = 0; i < 99 && !exit_requested_; ++i) {
        // the last step lands exactly on 0 rather than a rounding error away
        time_ms_ = i == 98 ? 0.0 : time_ms_.load() - unit_;
        bar_->update(1);
        // waking on the exit request keeps complete() prompt
        cv_.wait_for(lock, step, [this] { return exit_requested_; });
    }
}

void TimeProgBar::stop() {
    {
        // Setting the flag under the lock keeps the wake-up from slipping in between the thread's
        // check and its sleep.
        std::lock_guard lock(mu_);
        exit_requested_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void TimeProgBar::complete() {
    // The thread must be gone before the bar closes, or a late update(1) would open a new bar.
    stop();
    time_ms_ = 0.0;
    bar_->complete();
}

}  // namespace qzbp
