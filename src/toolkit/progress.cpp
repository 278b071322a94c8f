#include "toolkit/progress.hpp"

#include <atomic>
#include <mutex>

namespace qzbp {

namespace {
// Read on every console line, so the common case (no bar) costs one atomic
// load; the mutex keeps a bar from going away while it is being used.
std::atomic<LiveBar*> g_live{nullptr};
std::mutex g_mu;

template <typename F>
bool with_live_bar(F&& f) {
    if (!g_live.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(g_mu);
    LiveBar* bar = g_live.load();
    if (bar) f(*bar);
    return bar != nullptr;
}
}  // namespace

void set_live_bar(LiveBar* bar) {
    std::lock_guard lock(g_mu);
    g_live.store(bar, std::memory_order_release);
}

void clear_live_bar(LiveBar* bar) {
    std::lock_guard lock(g_mu);
    if (g_live.load() == bar) g_live.store(nullptr, std::memory_order_release);
}

// A hidden bar does not draw itself until show(), so its own thread cannot
// write into the middle of a console line.
bool console_line_begin() {
    return with_live_bar([](LiveBar& bar) { bar.hide(); });
}

void console_line_end() {
    with_live_bar([](LiveBar& bar) { bar.show(); });
}

}  // namespace qzbp
