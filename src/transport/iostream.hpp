#pragma once
// Iostream: the byte-stream interface of every transport.
//
// Streams implement read/write and the channel operations; read_len and
// read_len_with_header are shared algorithms built on read(). A stream has
// one user at a time and takes no locks.
#include <cstddef>
#include <optional>
#include <string>

#include "toolkit/bytes.hpp"

namespace qzbp {

class Iostream {
public:
    Iostream() = default;
    Iostream(const Iostream&) = delete;
    Iostream& operator=(const Iostream&) = delete;
    virtual ~Iostream() = default;

    // Sends every byte.
    virtual void write(ByteView data) = 0;
    // At most `rlen` bytes. Empty bytes or null both mean that nothing came
    // within the stream's own receive time-out; callers test for either.
    virtual std::optional<Bytes> read(std::size_t rlen = 1) = 0;

    // Exactly `rlen` bytes, or TimeoutError "name=({iname}) rlen {rlen}, ms
    // {timeout_ms}" once the deadline passes (the bytes collected are lost).
    virtual Bytes read_len(std::size_t rlen, double timeout_ms);
    // Hunts `header` (every byte before it is consumed and dropped), then
    // returns it followed by the next rlen - header.size() bytes. TimeoutError
    // "name=({iname}) rlen={rlen} rdata={n}, ms={timeout_ms}" when the header
    // does not come in time. `rlen` below the header's length is a
    // programming error (ValueError).
    virtual Bytes read_len_with_header(ByteView header, std::size_t rlen, double timeout_ms);

    // True when a read would find data within `timeout_ms`. Not implemented
    // by default (NotImplemented).
    virtual bool wait_for_data(double timeout_ms = 0);
    // Discards everything received and not yet read.
    virtual void flush_input() = 0;
    // Releases the channel.
    virtual void close() = 0;

    // Receive time-out in milliseconds: the last value set, or absent.
    virtual std::optional<double> timeout() const { return timeout_; }
    // Stores the value and applies it to the channel through _timeout_set().
    virtual void set_timeout(double ms) {
        timeout_ = ms;
        _timeout_set(ms);
    }

    // Display name for traces, thread names and error messages.
    virtual std::string iname() const { return iname_; }
    virtual void set_iname(std::string name) { iname_ = std::move(name); }

    // Whether the layer above must keep the link alive with traffic of its own.
    virtual bool need_keepalive() const { return false; }

    // How long a write may wait for a peer or child that does not read: the
    // receive time-out when one is set, else DEFAULT_WRITE_TIMEOUT_MS.
    static constexpr double DEFAULT_WRITE_TIMEOUT_MS = 5000;
    double write_timeout_ms() const {
        const auto t = timeout();
        return t && *t > 0 ? *t : DEFAULT_WRITE_TIMEOUT_MS;
    }

protected:
    // Applies a receive time-out to the underlying channel; nothing by default.
    virtual void _timeout_set(double ms) { (void)ms; }

private:
    std::optional<double> timeout_;
    std::string iname_;
};

}  // namespace qzbp
