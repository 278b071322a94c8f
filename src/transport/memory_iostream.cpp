/*
 * Queues fed chunks by arrival time and lets reads take bytes from the front, waiting on a
 * condition variable when nothing has arrived. One mutex guards the queue, the write log, the peer
 * and the flags; feed() and close() change state under it and then wake the waiters. A write logs
 * its bytes, then calls the peer without the lock, and what the peer feeds is there for the next
 * read. Waiting readers wake at least every 100 ms to run check_interrupt().
 */
#include "transport/memory_iostream.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "toolkit/errors.hpp"
#include "toolkit/time.hpp"

namespace qzbp {

MemoryIostream::MemoryIostream(std::string name, double rx_timeout_ms) {
    set_iname(std::move(name));
    set_timeout(rx_timeout_ms);
}

void MemoryIostream::set_peer(Peer peer) {
    std::lock_guard lock(mu_);
    peer_ = std::move(peer);
}

void MemoryIostream::feed(ByteView data, double delay_ms) {
    // Empty chunks stay out of the queue; read() relies on each chunk giving at least one byte.
    if (data.empty()) return;
    // Immediate chunks carry 0 so that reads need no clock; the queue stays
    // ordered by arrival time.
    const double ready_at = delay_ms > 0 ? time_now_ms() + delay_ms : 0;
    {
        std::lock_guard lock(mu_);
        auto pos = inbound_.end();
        if (!inbound_.empty() && inbound_.back().ready_at > ready_at) {
            // An immediate chunk is placed as if it arrived now: behind what has arrived, ahead of
            // what is still delayed. At time 300, with chunks for 100 and 500 queued, it goes
            // between them. Chunks with equal times keep the order in which they were fed.
            const double key = ready_at > 0 ? ready_at : time_now_ms();
            while (pos != inbound_.begin() && std::prev(pos)->ready_at > key) --pos;
        }
        inbound_.insert(pos, Chunk{ready_at, Bytes(data.begin(), data.end())});
    }
    cv_.notify_all();
}

void MemoryIostream::set_record_writes(bool on) {
    std::lock_guard lock(mu_);
    record_writes_ = on;
}

std::vector<Bytes> MemoryIostream::written() const {
    std::lock_guard lock(mu_);
    return written_;
}

void MemoryIostream::clear_written() {
    std::lock_guard lock(mu_);
    written_.clear();
}

void MemoryIostream::set_fail_when_exhausted(bool on) {
    std::lock_guard lock(mu_);
    fail_when_exhausted_ = on;
}

std::size_t MemoryIostream::available() const {
    std::lock_guard lock(mu_);
    const double now = time_now_ms();
    std::size_t n = 0;
    for (const auto& c : inbound_) {
        // The queue is in arrival order, so nothing behind the first delayed chunk has arrived
        // either.
        if (c.ready_at > now) break;
        n += c.data.size() - c.offset;
    }
    return n;
}

std::size_t MemoryIostream::pending() const {
    std::lock_guard lock(mu_);
    const double now = time_now_ms();
    std::size_t n = 0;
    for (const auto& c : inbound_)
        if (c.ready_at > now) n += c.data.size() - c.offset;
    return n;
}

bool MemoryIostream::is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

void MemoryIostream::write(ByteView data) {
    Peer peer;
    {
        std::lock_guard lock(mu_);
        if (closed_) throw ConnectionError(iname() + ": write on a closed stream");
        if (record_writes_) written_.emplace_back(data.begin(), data.end());
        // Copied under the lock, so set_peer() may replace the callback while this call still runs
        // the old one.
        peer = peer_;
    }
    // Outside the lock: the peer answers through feed().
    if (peer) peer(data, *this);
}

bool MemoryIostream::front_ready(double now) const {
    return !inbound_.empty() && (inbound_.front().ready_at == 0 || inbound_.front().ready_at <= now);
}

// With no time-out set, a read does not wait.
double MemoryIostream::wait_ms() const {
    const auto t = timeout();
    return t ? *t : 0;
}

// Throws if the stream is closed on entry, but a close() during the wait gives an empty result, as
// a time-out does.
std::optional<Bytes> MemoryIostream::read(std::size_t rlen) {
    std::unique_lock lock(mu_);
    if (closed_) throw ConnectionError(iname() + ": read on a closed stream");
    // An immediate chunk in front skips the clock and the wait altogether.
    const bool ready_now = !inbound_.empty() && inbound_.front().ready_at == 0;
    if (!ready_now) {
        if (inbound_.empty() && fail_when_exhausted_) throw ConnectionError(iname() + ": stream exhausted");
        const double deadline = time_now_ms() + wait_ms();
        for (;;) {
            const double now = time_now_ms();
            // Tested before the deadline, so bytes that arrive just as time runs out are still
            // delivered.
            if (front_ready(now)) break;
            if (now >= deadline || closed_) return Bytes{};
            double until = deadline;
            // Sleeps no longer than until the front chunk is due, since no notification comes when
            // a delay runs out.
            if (!inbound_.empty()) until = std::min(until, inbound_.front().ready_at);
            const double slice = std::min(until - now, 100.0);
            cv_.wait_for(lock, std::chrono::duration<double, std::milli>(std::max(slice, 0.0)));
            // check_interrupt() runs without the lock, so feed() and close() can get in. The queue
            // may change meanwhile, so the loop tests it again.
            lock.unlock();
            check_interrupt();
            lock.lock();
        }
    }
    Bytes out;
    // The lock has been held since the front chunk was found ready, so front() exists. With an
    // immediate chunk in front, `now` is 0 and the loop stops at the first chunk that was fed with
    // a delay.
    const double now = inbound_.front().ready_at == 0 ? 0 : time_now_ms();
    while (out.size() < rlen && !inbound_.empty()) {
        auto& c = inbound_.front();
        if (c.ready_at != 0 && c.ready_at > now && !out.empty()) break;
        // Takes what is still wanted or what the chunk has left. Reading 4 bytes from chunks of 3
        // and 5 takes 3 and then 1, and the second chunk stays in front with offset 1.
        const std::size_t n = std::min(rlen - out.size(), c.data.size() - c.offset);
        if (out.empty() && n == c.data.size() - c.offset && c.offset == 0 && n == rlen) {
            out = std::move(c.data);  // the common case: one whole chunk asked for
            inbound_.pop_front();
            break;
        }
        out.insert(out.end(), c.data.begin() + static_cast<std::ptrdiff_t>(c.offset),
                   c.data.begin() + static_cast<std::ptrdiff_t>(c.offset + n));
        c.offset += n;
        if (c.offset == c.data.size()) inbound_.pop_front();
    }
    return out;
}

// Takes nothing from the queue. On a closed stream it gives false at once, unless an arrived chunk
// is still queued.
bool MemoryIostream::wait_for_data(double timeout_ms) {
    std::unique_lock lock(mu_);
    const double deadline = time_now_ms() + timeout_ms;
    for (;;) {
        const double now = time_now_ms();
        if (front_ready(now)) return true;
        if (now >= deadline || closed_) return false;
        double until = deadline;
        if (!inbound_.empty()) until = std::min(until, inbound_.front().ready_at);
        cv_.wait_for(lock, std::chrono::duration<double, std::milli>(std::clamp(until - now, 0.0, 100.0)));
        lock.unlock();
        check_interrupt();
        lock.lock();
    }
}

void MemoryIostream::flush_input() {
    std::lock_guard lock(mu_);
    const double now = time_now_ms();
    // Drops what has arrived; delayed chunks stay and can be read when their time comes.
    while (!inbound_.empty() && (inbound_.front().ready_at == 0 || inbound_.front().ready_at <= now))
        inbound_.pop_front();
}

void MemoryIostream::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

}  // namespace qzbp
