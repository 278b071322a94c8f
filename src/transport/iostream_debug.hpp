#pragma once
// IostreamDebug: a tracing wrapper that prints every read and write with a
// hex dump at debug level. It is created only when a debug line would reach
// an output, so it costs nothing otherwise; the dump itself is formatted by
// the print worker.
//
// Requests that carry a password are traced without their dump: the client
// opens a TraceSecretScope on its thread for the duration of such a request.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "toolkit/rbuffer.hpp"
#include "transport/iostream.hpp"

namespace qzbp {

// While one exists on a thread, transfers traced on that thread show their
// length line only.
class TraceSecretScope {
public:
    TraceSecretScope();
    ~TraceSecretScope();
    TraceSecretScope(const TraceSecretScope&) = delete;
    TraceSecretScope& operator=(const TraceSecretScope&) = delete;
    static bool active();
};

// Hex dump: a line break, then per 16 bytes "    {offset:04x}  {hex}  |{text}|"
// and a line break.
std::string iostream_hexdump(ByteView data);

class IostreamDebug : public Iostream {
public:
    // Wraps unconditionally (iostream_debug() decides whether to wrap).
    IostreamDebug(std::unique_ptr<Iostream> stream, std::string mode = "rw", std::size_t min_length = 1,
                  std::size_t max_length = 99999);

    void write(ByteView data) override;
    std::optional<Bytes> read(std::size_t rlen = 1) override;
    bool wait_for_data(double timeout_ms = 0) override;
    void flush_input() override;
    void close() override;

    // Forwarded to the wrapped stream.
    std::optional<double> timeout() const override { return inner_->timeout(); }
    void set_timeout(double ms) override { inner_->set_timeout(ms); }
    std::string iname() const override { return inner_->iname(); }
    void set_iname(std::string name) override { inner_->set_iname(std::move(name)); }
    bool need_keepalive() const override { return inner_->need_keepalive(); }

    // The wrapped stream, for its own members (recv_address and the like).
    Iostream& inner() { return *inner_; }
    const Iostream& inner() const { return *inner_; }
    const std::string& traced_name() const { return name_; }

private:
    bool traced(char kind, std::size_t len) const;
    void trace(const char* what, const char* dir, ByteView data);

    std::unique_ptr<Iostream> inner_;
    RBuffer rb_;
    std::string name_;  // the wrapped stream's name before wrapping
    std::string mode_;
    std::size_t min_length_;
    std::size_t max_length_;
    double last_ms_;
};

// The stream wrapped in an IostreamDebug when debug output would reach an
// output; otherwise the stream itself.
std::unique_ptr<Iostream> iostream_debug(std::unique_ptr<Iostream> stream, std::string mode = "rw",
                                         std::size_t min_length = 1, std::size_t max_length = 99999);

// The stream under any tracing wrapper.
Iostream& iostream_unwrap(Iostream& stream);

}  // namespace qzbp
