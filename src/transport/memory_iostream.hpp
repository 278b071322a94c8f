#pragma once
// MemoryIostream: an in-memory stream for tests, fuzzing and benchmarks.
//
// Bytes written go to an optional peer callback (called on the writer's
// thread, so a scripted peer answers without any thread switch) and, when
// recording is on, to a log of writes. Incoming bytes are queued with feed(),
// from the peer callback or from any other thread, optionally with a delay
// after which they "arrive". A read waits for arrived bytes up to the
// stream's receive time-out; nothing sleeps when data is already there.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/iostream.hpp"

namespace qzbp {

class MemoryIostream : public Iostream {
public:
    // Called with every write; `self` is this stream, so the peer can feed().
    using Peer = std::function<void(ByteView written, MemoryIostream& self)>;

    explicit MemoryIostream(std::string name = "Memory", double rx_timeout_ms = 10);

    void set_peer(Peer peer);
    // Queues incoming bytes; they can be read `delay_ms` from now.
    void feed(ByteView data, double delay_ms = 0);
    // Every write is kept in written() (on by default).
    void set_record_writes(bool on);
    std::vector<Bytes> written() const;
    void clear_written();
    // When on, a read that finds nothing queued at all (arrived or pending)
    // fails at once with ConnectionError "stream exhausted" instead of
    // waiting: a finite scripted input then ends every wait immediately.
    void set_fail_when_exhausted(bool on);
    // Bytes arrived and not yet read; bytes still pending (delayed).
    std::size_t available() const;
    std::size_t pending() const;
    bool is_closed() const;

    void write(ByteView data) override;
    std::optional<Bytes> read(std::size_t rlen = 1) override;
    bool wait_for_data(double timeout_ms = 0) override;
    void flush_input() override;
    void close() override;

private:
    struct Chunk {
        double ready_at;  // time_now_ms() when the bytes arrive
        Bytes data;
        std::size_t offset = 0;
    };
    // Whether the front chunk has arrived; the earliest arrival time otherwise.
    bool front_ready(double now) const;
    double wait_ms() const;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Chunk> inbound_;
    std::vector<Bytes> written_;
    Peer peer_;
    bool record_writes_ = true;
    bool fail_when_exhausted_ = false;
    bool closed_ = false;
};

}  // namespace qzbp
