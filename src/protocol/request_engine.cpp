/*
 * Runs the request side of the protocol over a byte stream: it frames a command, sends it and
 * waits for the answer that belongs to it. req_cmd() repeats req_cmd_once() until an answer comes
 * or the retries run out; each round flushes the input, sends through send_cmd() and reads frames
 * with recv_cmd() until a deadline. sequence_ ties request and answer together, and last_ keeps
 * the latest request for the log lines. event_recv() reads a single frame outside this cycle, and
 * switch_to_proto() exchanges raw handshake bytes instead of frames.
 */
#include "protocol/request_engine.hpp"

#include <cmath>
#include <exception>
#include <random>

#include <fmt/format.h>

#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/time.hpp"

namespace qzbp {

namespace {

// An option as a number; absent when missing or null.
std::optional<double> option_number(const DataObject& args, std::string_view name) {
    const Value& v = args.attr(name);
    if (v.is_null()) return std::nullopt;
    return v.as_double();
}

// Whole numbers without a fraction ("2000", not "2000.0").
std::string num_text(double v) {
    // Infinity equals its own floor, so it has to be ruled out separately. The 1e15 bound keeps
    // the cast within the range of long long.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
        return fmt::format("{}", static_cast<long long>(v));
    return fmt::format("{}", v);
}

int random_start_sequence() {
    std::random_device rd;
    // The first request adds 1 before sending, so it goes out with a number from 2 to 254.
    std::uniform_int_distribution<int> dist(1, 253);
    return dist(rd);
}

constexpr const char* ctype_text(bool isset) { return isset ? "SET" : "GET"; }

const Bytes& handshake_sync() {
    static const Bytes b = to_bytes(HANDSHAKE_SYNC);
    return b;
}

const Bytes& handshake_ok() {
    static const Bytes b = to_bytes(HANDSHAKE_REPLY);
    return b;
}

}  // namespace

// Only pointers are kept, so args and stream must outlive this object. apply_options() also writes
// the effective settings back into the caller's args.
comm::comm(DataObject& args, Iostream& stream) : args_(&args), conn_(&stream), sequence_(random_start_sequence()) {
    apply_options();
}

// args_ takes its pointer from own_args_, so own_args_ must be declared before it in the class:
// members are initialised in declaration order.
comm::comm(Iostream& stream)
    : own_args_(std::make_unique<DataObject>()),
      args_(own_args_.get()),
      conn_(&stream),
      sequence_(random_start_sequence()) {
    apply_options();
}

void comm::apply_options() {
    const auto retry = option_number(*args_, "retry");
    // An explicit 0 is kept and means no retries, whereas for the time-out below 0 selects the
    // default. A fraction is cut off, so 2.9 becomes 2.
    retry_ = retry ? static_cast<int>(*retry) : DEFAULT_RETRY;
    const auto ack = option_number(*args_, "ack_timeout_ms");
    ack_timeout_ms_ = (!ack || *ack == 0) ? DEFAULT_ACK_TIMEOUT_MS : *ack;
    if (ack_timeout_ms_ > MAX_ACK_TIMEOUT_MS) {
        // Printed before the value is lowered, so that the message shows what was asked for.
        print_error(fmt::format("set ack_timeout_ms={} failed! (max={}ms)", num_text(ack_timeout_ms_),
                                num_text(MAX_ACK_TIMEOUT_MS)));
        ack_timeout_ms_ = MAX_ACK_TIMEOUT_MS;
    }
    args_->set("retry", Value(retry_));
    // A whole number of milliseconds is stored as an integer, so the option does not turn into a
    // floating-point value on its way back.
    if (ack_timeout_ms_ == std::floor(ack_timeout_ms_))
        args_->set("ack_timeout_ms", Value(static_cast<std::int64_t>(ack_timeout_ms_)));
    else args_->set("ack_timeout_ms", Value(ack_timeout_ms_));
    print_info(fmt::format("retry={} ack_timeout_ms={}", retry_, num_text(ack_timeout_ms_)));
}

std::string comm::request_line() const {
    return fmt::format("qzbp packet: sequence={} cmd=({}({}/{}/REQ) pylen={})", last_.seq, last_.name, last_.id,
                       ctype_text(last_.isset), last_.pylen);
}

void comm::send_raw(ByteView data) {
    // Taken before the write, so the time is recorded even if write() throws.
    last_send_time_ms_ = time_now_ms();
    conn_->write(data);
}

Bytes comm::recv_raw(std::size_t rx_len, double rx_timeout) {
    // Time-outs are in seconds here and 0 selects the configured default; the stream wants
    // milliseconds, so 0.5 becomes 500.
    const double t = rx_timeout != 0 ? rx_timeout : ack_timeout_ms_ / 1000.0;
    return conn_->read_len(rx_len, t * 1000.0);
}

void comm::close() { conn_->close(); }

std::optional<std::size_t> comm::frame_max() const {
    const Value& v = args_->attr("mfu");
    if (!v.is_number()) return std::nullopt;
    const double mfu = v.as_double();
    // Written as a negated comparison so that NaN is refused too. The upper bound keeps the cast
    // in range, and an empty result means that send_cmd() applies no limit.
    if (!(mfu >= 1) || mfu > 1e9) return std::nullopt;
    return static_cast<std::size_t>(mfu);
}

bool comm::send_cmd(std::string_view name, ByteView arg, bool isset, int seq) {
    const auto cmd = qz_cmd_find_by_name(name);
    if (!cmd) {
        print_error(fmt::format("not found {}", name));
        return false;
    }
    const Bytes frame = qz_pack_cmd(cmd->id, arg, false, isset, QZ_DEFAULT_FLOWID, seq, is_flow_controlling());
    // Checked before last_ changes and before a byte is written, so an oversized request leaves no
    // trace on the stream.
    if (const auto max = frame_max(); max && frame.size() > *max)
        throw FrameSizeError(fmt::format("{} frame of {} bytes exceeds the device's largest frame (mfu {})", cmd->name,
                                         frame.size(), *max));
    // Must be set before the log line below, which request_line() builds from it; recv_cmd() reads
    // it again when the answer is logged.
    last_ = LastRequest{cmd->name, cmd->id, isset, seq, arg.size()};
    if (can_print(LEVEL_INFO)) print_info(request_line());
    send_raw(frame);
    return true;
}

Bytes comm::read_frame(double timeout_s) {
    Bytes frame = recv_raw(QZ_TRANS_HEADER_LEN, timeout_s);
    // A short read is passed on as it is; the callers drop it when the header does not decode. The
    // size lookup below relies on a full header.
    if (frame.size() < QZ_TRANS_HEADER_LEN) return frame;
    const std::size_t total = *qz_frame_size(frame);
    if (total > QZ_TRANS_HEADER_LEN) {
        // The time-out applies to each of the two reads separately, so one frame may take up to
        // twice timeout_s.
        const Bytes rest = recv_raw(total - QZ_TRANS_HEADER_LEN, timeout_s);
        frame.insert(frame.end(), rest.begin(), rest.end());
    }
    return frame;
}

bool comm::verify_frame(ByteView frame) {
    if (qz_verify_checksum(frame)) return true;
    print_error(fmt::format("checksum failed:\n{}", hex_str(frame)));
    return false;
}

std::optional<Bytes> comm::recv_cmd(double rx_timeout) {
    Bytes frame = read_frame(rx_timeout);
    const auto head = qz_header_decode(frame);
    if (!head) return std::nullopt;
    const std::size_t length = head->length;
    // The answer to a request carries the request's number plus 1: a request sent as 7 is answered
    // by 8. Other numbers, such as that of a late answer to an earlier request, are dropped.
    const int seq = head->seq;
    // A frame too short to hold a status is never taken as the answer.
    const bool awaited =
        frame.size() > length && head->is_cmd() && seq == sequence_ + 1 && frame.size() >= QZ_RESPOND_ACK_LEN;
    if (!awaited) {
        if (can_print(LEVEL_DEBUG))
            print_debug(fmt::format("drop qzbp packet ({}Bytes): sequence= {} length={} type={} !\n", frame.size(), seq,
                                    length, head->is_cmd() ? "COMMAND" : "EVENT"));
        return std::nullopt;
    }
    // The status lookup relies on the minimum size checked above. This line is logged before the
    // checksum test, so it can also describe a frame that is then rejected.
    if (can_print(LEVEL_INFO)) {
        print_info(fmt::format("qzbp packet: sequence={} cmd=({}({}/{}/RESP) pylen={} status={})", last_.seq,
                               last_.name, last_.id, ctype_text(last_.isset), frame.size() - QZ_WRAP_LEN,
                               *qz_frame_status(frame)));
    }
    // A damaged answer counts as no answer, so req_cmd_once() goes on reading until its deadline.
    if (!verify_frame(frame)) return std::nullopt;
    return frame;
}

std::optional<Bytes> comm::req_cmd_once(std::string_view name, ByteView arg, bool isset, double rx_timeout,
                                        bool is_retry) {
    // Clears out leftovers of earlier exchanges; it must come before the send, or it could discard
    // the new answer.
    conn_->flush_input();
    // A retry keeps its number, so an answer to the previous attempt that arrives after the flush
    // still matches. New requests run from 1 to 254, with 254 followed by 1, which keeps the
    // expected answer number at 255 or below.
    if (!is_retry) {
        if (sequence_ >= 254) sequence_ = 0;
        ++sequence_;
    }
    if (!send_cmd(name, arg, isset, sequence_)) return std::nullopt;
    const double deadline = time_now_ms() + rx_timeout * 1000.0;
    // The deadline is tested only between frames, so a read begun just before it may still run for
    // its own time-out.
    while (time_now_ms() <= deadline) {
        check_interrupt();
        if (auto frame = recv_cmd(rx_timeout)) return frame;
    }
    return std::nullopt;
}

std::optional<Bytes> comm::req_cmd(std::string_view name, ByteView arg, bool isset, double rx_timeout,
                                   std::optional<int> retry) {
    // An unknown name is a caller's mistake: nothing is sent and nothing retried.
    if (!qz_cmd_find_by_name(name)) {
        print_error(fmt::format("not found {}", name));
        return std::nullopt;
    }
    // The default is resolved here because req_cmd_once() computes its deadline from this value,
    // and a plain 0 would end the wait almost at once.
    const double timeout = rx_timeout != 0 ? rx_timeout : ack_timeout_ms_ / 1000.0;
    // Counts the repeats, not the attempts: 3 allows up to four sends. The argument wins over the
    // configured option.
    int remain = retry ? *retry : retry_;
    bool is_retry = false;
    for (;;) {
        try {
            if (auto frame = req_cmd_once(name, arg, isset, timeout, is_retry)) return frame;
        } catch (const FrameSizeError&) {
            // The same frame would be too large each time, so this goes straight to the caller.
            // The handler must stand before the general one to be reached.
            throw;
        } catch (const std::exception& e) {
            // Stream and time-out errors count as a lost answer. An interrupt
            // is not an std::exception and passes.
            if (can_print(LEVEL_DEBUG)) print_debug(fmt::format("request attempt failed: {}", e.what()));
        }
        if (remain <= 0) return std::nullopt;
        print_warn(fmt::format("resp lost remain_retry={}! ({})", remain, request_line()));
        --remain;
        is_retry = true;
    }
}

std::optional<Bytes> comm::event_recv(double timeout_s) {
    if (timeout_s == 0) {
        const auto wait_ms = option_number(*args_, "wait_event_ms");
        // A missing or zero wait_event_ms falls back to the answer time-out; 5000 gives 5 seconds.
        timeout_s = (wait_ms && *wait_ms != 0 ? *wait_ms : ack_timeout_ms_) / 1000.0;
    }
    Bytes frame = read_frame(timeout_s);
    const auto head = qz_header_decode(frame);
    if (!head) return std::nullopt;
    if (head->length > QZ_TRANS_HEADER_TILL_LEN && head->has_kind_header && can_print(LEVEL_INFO)) {
        // Any frame is reported as an event: its first kind-header field as
        // the id, the second as the payload length.
        const auto raw = *qz_header_decode(frame, QZ_TRANS_TYPE_EVENT);
        // An id without an entry is still reported, with a placeholder for the name and its
        // number.
        const auto ev = qz_event_find_by_val(raw.id);
        print_info(fmt::format("qzbp packet: sequence={} event=({}({}) pylen={})", head->seq,
                               ev ? ev->name : std::string_view("unkonwn"), raw.id, raw.kind_length));
    }
    // The checksum is the last test, and the kind of frame is not one of them: a command frame
    // that arrives here is returned as well.
    if (!verify_frame(frame)) return std::nullopt;
    return frame;
}

bool comm::switch_to_proto(double rx_timeout) {
    print_info("handshake begin");
    send_raw(handshake_sync());
    // Gives the device time to reply before the read starts; the constant is in seconds.
    sleep_ms(HANDSHAKE_WAIT * 1000.0);
    Bytes got;
    try {
        // Reads just as many bytes as the expected reply has. Only a time-out is turned into a
        // failed handshake; other stream errors reach the caller.
        got = recv_raw(handshake_ok().size(), rx_timeout);
    } catch (const TimeoutError&) {
        // Nothing (or too little) came: the bytes are lost with the time-out.
    }
    if (got != handshake_ok()) {
        // After a time-out there is nothing to dump, so the hex output appears only for a wrong
        // reply.
        if (!got.empty()) notice(fmt::format("\n{}", qz_hexdump(got, "    ")));
        print_info("handshake abort");
        return false;
    }
    print_info("handshake success\n");
    // Pauses once more, so that the caller's first frame does not follow directly on the reply.
    sleep_ms(HANDSHAKE_WAIT * 1000.0);
    return true;
}

}  // namespace qzbp
