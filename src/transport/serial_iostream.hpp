#pragma once
// Serial-port streams over POSIX termios.
//
// The line is set to raw mode, 8 data bits, no parity, 1 stop bit, no
// hardware or software flow control: the devices' console ports run 8N1
// without handshake lines. Time-outs are in seconds, as serial ports count
// them; every wait runs in slices of at most 100 ms.
#include <cstddef>
#include <optional>
#include <string>

#include "toolkit/rbuffer.hpp"
#include "transport/iostream.hpp"

namespace qzbp {

class SerialIostream : public Iostream {
public:
    SerialIostream(const std::string& port, int baud, double timeout = 0.5, double write_timeout = 5);
    ~SerialIostream() override;

    void write(ByteView data) override;
    // Waits up to the read time-out for `rlen` bytes; returns what came.
    std::optional<Bytes> read(std::size_t rlen = 1) override;
    void flush_input() override;
    void close() override;

    // The read time-out is the port's own, in seconds; timeout() and
    // set_timeout() show and change it in milliseconds.
    std::optional<double> timeout() const override { return read_timeout_s_ * 1000.0; }
    void set_timeout(double ms) override { read_timeout_s_ = ms / 1000.0; }

    double read_timeout_s() const { return read_timeout_s_; }
    double write_timeout_s() const { return write_timeout_s_; }
    const std::string& port() const { return port_; }
    int baud() const { return baud_; }

protected:
    SerialIostream(const std::string& port, int baud, double timeout, double write_timeout, const char* tag);
    // Bytes waiting in the port right now (non-blocking), up to `max`.
    Bytes read_now(std::size_t max);
    // Reads up to `rlen` bytes, waiting up to the read time-out.
    Bytes read_port(std::size_t rlen);

    int fd_ = -1;

private:
    std::string port_;
    int baud_ = 0;
    double read_timeout_s_ = 0.5;
    double write_timeout_s_ = 5;
};

// The same port with a read-ahead buffer; wait_for_data moves what the port
// holds into it without waiting.
class SerialIostreamWithRb : public SerialIostream {
public:
    SerialIostreamWithRb(const std::string& port, int baud, double timeout = 0.5, double write_timeout = 5);

    std::optional<Bytes> read(std::size_t rlen = 1) override;
    bool wait_for_data(double timeout_ms = 0) override;
    void flush_input() override;

private:
    RBuffer rb_;
};

}  // namespace qzbp
