/*
 * Keeps the interrupt state in two process-wide atomics, a flag and a running count, which the
 * SIGINT handler and request_interrupt() raise and which waiting code polls, usually through
 * check_interrupt().
 */
#include "toolkit/errors.hpp"

#include <atomic>
#include <csignal>

namespace qzbp {

namespace {
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_interrupts{0};

// Touches nothing but the atomics, because a signal handler must not allocate, lock or throw;
// check_interrupt() throws later, in ordinary code.
extern "C" void on_sigint(int) {
    g_interrupted.store(true, std::memory_order_relaxed);
    g_interrupts.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

void install_interrupt_handler() {
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking calls return with EINTR
    sigaction(SIGINT, &sa, nullptr);
}

bool interrupt_requested() noexcept { return g_interrupted.load(std::memory_order_relaxed); }
int interrupt_count() noexcept { return g_interrupts.load(std::memory_order_relaxed); }
void request_interrupt() noexcept {
    g_interrupted.store(true, std::memory_order_relaxed);
    g_interrupts.fetch_add(1, std::memory_order_relaxed);
}
void clear_interrupt() noexcept { g_interrupted.store(false, std::memory_order_relaxed); }

void check_interrupt() {
    if (g_interrupted.load(std::memory_order_relaxed)) throw Interrupted{};
}

}  // namespace qzbp
