#pragma once
// comm: the request engine. It owns the conversation with one device over one
// stream: numbers requests, sends them, accepts only the matching answer,
// retries lost answers with the identical frame, and waits for events on
// request. Answers are returned as whole verified frames; the payload starts
// at offset 12.
//
// One engine is used by one thread at a time; it takes no locks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/code_tables.hpp"
#include "toolkit/bytes.hpp"
#include "toolkit/data_object.hpp"
#include "transport/iostream.hpp"

namespace qzbp {

class comm {
public:
    static constexpr int DEFAULT_RETRY = 1;
    static constexpr double DEFAULT_ACK_TIMEOUT_MS = 2000;
    static constexpr double MAX_ACK_TIMEOUT_MS = 10000;

    // Applies the option rules (retry, ack_timeout_ms) and writes the
    // effective values back into `args`. Nothing is sent. The stream stays
    // owned by the caller and must outlive the engine.
    comm(DataObject& args, Iostream& stream);
    // Without options: an empty record of the engine's own.
    explicit comm(Iostream& stream);

    comm(const comm&) = delete;
    comm& operator=(const comm&) = delete;

    // A request: the verified answer frame, or absent after 1 + retry attempts.
    // rx_timeout in seconds (0: ack_timeout_ms); retry absent: the option.
    // A frame too large for the device (FrameSizeError, from the engine or
    // the stream) is the caller's mistake, not a lost answer: it is thrown
    // at once and never retried.
    std::optional<Bytes> req_cmd(std::string_view name, ByteView arg = {}, bool isset = true, double rx_timeout = 0,
                                 std::optional<int> retry = std::nullopt);
    // The next verified frame of any kind, or absent. timeout_s 0: wait_event_ms.
    // Stream and time-out errors reach the caller.
    std::optional<Bytes> event_recv(double timeout_s = 0);

    // One request frame with the given sequence; false (with an error line)
    // when the command name is unknown and nothing was sent. A frame larger
    // than frame_max() throws FrameSizeError before anything is written.
    bool send_cmd(std::string_view name, ByteView arg = {}, bool isset = true, int seq = 0);
    // One frame from the stream: the awaited answer, or absent (dropped).
    std::optional<Bytes> recv_cmd(double rx_timeout);

    // Protocol-mode handshake of older device servers.
    bool switch_to_proto(double rx_timeout = HANDSHAKE_TIMEOUT);

    // The stream's read_len(rx_len, rx_timeout * 1000); rx_timeout 0: the answer time-out.
    Bytes recv_raw(std::size_t rx_len, double rx_timeout = 0);
    // Records the send time, then writes.
    void send_raw(ByteView data);
    void close();

    void set_flow_control(bool on = false) noexcept { flow_control_ = on; }
    int is_flow_controlling() const noexcept { return flow_control_ ? 1 : 0; }

    double last_send_time_ms() const noexcept { return last_send_time_ms_; }
    int sequence() const noexcept { return sequence_; }
    // Tests and tools: the sequence of the last request sent (1 to 254).
    void set_sequence(int seq) noexcept { sequence_ = seq; }
    int retry() const noexcept { return retry_; }
    double ack_timeout_ms() const noexcept { return ack_timeout_ms_; }
    // The largest request frame the device takes: the option `mfu` when it is
    // set (a positive number), else no bound of the engine's own.
    std::optional<std::size_t> frame_max() const;
    Iostream& stream() noexcept { return *conn_; }
    DataObject& args() noexcept { return *args_; }

private:
    // Outcome of one attempt.
    std::optional<Bytes> req_cmd_once(std::string_view name, ByteView arg, bool isset, double rx_timeout,
                                      bool is_retry);
    std::string request_line() const;
    // Transport header, then the rest that its `length` announces.
    Bytes read_frame(double timeout_s);
    // The checksum test, with the error line on failure.
    bool verify_frame(ByteView frame);
    void apply_options();

    std::unique_ptr<DataObject> own_args_;
    DataObject* args_;
    Iostream* conn_;
    int sequence_;
    bool flow_control_ = false;
    double last_send_time_ms_ = 0;
    int retry_ = DEFAULT_RETRY;
    double ack_timeout_ms_ = DEFAULT_ACK_TIMEOUT_MS;

    // The last request sent, for the answer trace and the retry warning.
    struct LastRequest {
        std::string_view name;  // a row of CMD_LST (static storage)
        int id = 0;
        bool isset = false;
        int seq = 0;
        std::size_t pylen = 0;
    } last_;
};

}  // namespace qzbp
