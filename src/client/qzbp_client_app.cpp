// QzbpClientApp: construction, the common request machinery, login and the
// application-log settings. The operation families live in client_*.cpp.
#include "client/qzbp_client_app.hpp"

#include <fmt/format.h>

#include "transport/iostream_debug.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/rbuffer.hpp"
#include "toolkit/time.hpp"
#include "toolkit/wbuffer.hpp"

namespace qzbp {

namespace {

// Runs the client's exchanges with the device on top of the request engine: commands with their
// status, waits for events, the login state and the log events. An operation sends its command and
// checks the status before it decodes a payload; where the device answers later, the wait reads
// the stream until the named event comes. Log frames met during such a wait go to the queue
// instead of being lost. The login flag follows the AUTH answers and decides whether the periodic
// step and the shutdown send anything.
constexpr int APP_LOG_EVENT_ID = 15000;
constexpr double EVENT_POLL_S = 0.1;
constexpr double EVENT_IDLE_MS = 10;
constexpr std::size_t APP_LOG_FILTER_LEN = 512;

// Binding to `own` relies on own_args_ being declared before args_, so the pointer already exists
// when this assigns it. The caller's record is used in place and must outlive the client.
DataObject& args_or_own(DataObject* args, std::unique_ptr<DataObject>& own) {
    if (args) return *args;
    own = std::make_unique<DataObject>();
    return *own;
}

}  // namespace

QzbpClientApp::QzbpClientApp(Iostream& ios, DataObject* args_in, ProgressDisplay* pbar_in, std::size_t log_queue_max)
    : args_(args_or_own(args_in, own_args_)), comm_(args_, ios), pbar_(pbar_in), log_queue_(log_queue_max) {}

// Does not call destroy(), so a client dropped without it sends no logout.
QzbpClientApp::~QzbpClientApp() = default;

// A double is cut toward zero, so 2.9 gives 2; a value of another type gives the fallback.
std::int64_t QzbpClientApp::option_int(std::string_view name, std::int64_t fallback) const {
    const Value& v = args_.attr(name);
    if (v.is_int()) return v.as_int();
    if (v.is_double()) return static_cast<std::int64_t>(v.as_double());
    return fallback;
}

// The comparison is strict: with the 27 s default and a last send at 1000 ms, 28000 sends nothing
// and 28001 sends one keep-alive.
void QzbpClientApp::run_step(std::optional<double> now_ms) {
    if (!is_login_) return;
    const double now = now_ms ? *now_ms : time_now_ms();
    const double interval_ms =
        static_cast<double>(option_int("keep_alive_interval", DEFAULT_KEEP_ALIVE_INTERVAL_S)) * 1000.0;
    if (comm_.last_send_time_ms() + interval_ms < now) req_keep_alive(option_int("keep_alive", DEFAULT_KEEP_ALIVE_S));
}

// If the logout fails, is_login_ stays true, so a later call tries again.
void QzbpClientApp::destroy() {
    if (is_login_) req_logout();
}

Bytes QzbpClientApp::request(CmdName cmd_name, ByteView arg, bool isset) {
    auto frame = comm_.req_cmd(cmd_name, arg, isset);
    if (!frame) throw TimeoutError(fmt::format("{}: no answer from the device", cmd_name.text()));
    return std::move(*frame);
}

Bytes QzbpClientApp::wait_event(EvtName evt_name, long long timeout_ms) {
    auto frame = _event_recv(evt_name, timeout_ms);
    if (!frame) throw TimeoutError(fmt::format("no {} event within {} ms", evt_name.text(), timeout_ms));
    return std::move(*frame);
}

DataObject QzbpClientApp::_req_cmd_ex(CmdName cmd_name, ByteView arg, const AnswerDecoder& on_unpack, bool isset,
                                      long long wait_event_ms, bool print_en) {
    Bytes frame = request(cmd_name, arg, isset);
    std::int32_t status = 0;
    if (wait_event_ms == 0) {
        // Without an event wait, WAIT_ACK counts as an ordinary non-zero status and is returned as
        // such.
        status = status_get(qz_cmd_payload_view(frame)).status();
    } else {
        status = status_get(qz_cmd_payload_view(frame), true).status();
        if (status == QZBP_STATUS_WAIT_ACK) {
            // The event frame replaces the answer, so both the status below and `on_unpack` read
            // the event's payload. A missing event throws TimeoutError.
            frame = wait_event(EvtName(cmd_name.text()), wait_event_ms);
            status = status_get(qz_cmd_payload_view(frame)).status();
        }
    }
    if (status != 0) return DataObject{{"status", Value(status)}};
    DataObject record = on_unpack(qz_cmd_payload_view(frame));
    if (print_en && can_print(LEVEL_INFO)) print_answer_record(record.tojson());
    return record;
}

std::optional<Bytes> QzbpClientApp::_event_recv(EvtName evt_name, long long timeout_ms) {
    if (timeout_ms == -1) timeout_ms = EVENT_WAIT_FOREVER_MS;
    const auto event = qz_event_find_by_name(evt_name);
    // Thrown outside the loop's try block, so an unknown name reaches the caller instead of being
    // retried until the deadline.
    if (!event) throw KeyError(fmt::format("event {} is not in the event table", evt_name.text()));
    const double deadline = time_now_ms() + static_cast<double>(timeout_ms);
    double pass_start = time_now_ms();
    // Tests the start of the previous pass, so one more poll may begin after the deadline. With a
    // deadline of 1000, a pass from 990 to 1090 is followed by a last one at 1090.
    while (timeout_ms > 0 && pass_start < deadline) {
        pass_start = time_now_ms();
        try {
            auto frame = comm_.event_recv(EVENT_POLL_S);
            // The size check must come before the id is read from the header; a shorter frame is
            // treated like no frame.
            if (!frame || frame->size() < QZ_DATA_PKT_HEADER_LEN) {
                sleep_ms(EVENT_IDLE_MS);
                continue;
            }
            const int id = load_le16(frame->data() + QZ_TRANS_HEADER_LEN);
            // Tested before the log id, so a wait for the log event itself returns its frame
            // rather than queueing it.
            if (id == event->id) return frame;
            if (id == APP_LOG_EVENT_ID) {
                if (log_queue_.push(RBuffer(std::move(*frame))))
                    print_warn(fmt::format("log_queue full ({} frames): the oldest application-log frame was dropped",
                                           log_queue_.capacity()));
            } else {
                print_warn(fmt::format("drop: evt.id({}) != {}({})", id, evt_name.text(), event->id));
            }
        } catch (const std::exception&) {
            // A short read or a broken stream: wait a little and go on.
            sleep_ms(EVENT_IDLE_MS);
            // Takes the time after the pause, so a pass that threw past the deadline ends the wait
            // at once.
            pass_start = time_now_ms();
        }
    }
    return std::nullopt;
}

// ---- login ----

std::int64_t QzbpClientApp::auth_request(std::uint32_t code, std::optional<std::int64_t> number,
                                         std::optional<std::string_view> password) {
    // Field order is fixed: code, number, password. An absent field takes no bytes, so a query or
    // logout carries the code alone.
    WBuffer w;
    w.write_uint32(code);
    if (number) w.write_uint32(*number);
    if (password) w.write_str(*password);
    return _req_cmd("AUTH", w.data, struct_event_ack()).get_int("status");
}

bool QzbpClientApp::req_login(const std::string& password, std::optional<std::int64_t> keep_alive_s) {
    const TraceSecretScope secret;  // the stream tracer shows no dump of this request
    return guarded("req_login", [&] {
        const auto status = auth_request(
            AUTH_LOGIN, keep_alive_s ? *keep_alive_s : option_int("keep_alive", DEFAULT_KEEP_ALIVE_S), password);
        if (status == 0) {
            is_login_ = true;
            return true;
        }
        // Other statuses, and a request that throws, leave the flag as it was.
        if (status == QZBP_STATUS_AUTH_EXISTS || status == QZBP_STATUS_PSW) is_login_ = false;
        return false;
    });
}

// Catches failures itself rather than through the guard, so last_failure() is not updated and the
// login flag keeps its value.
bool QzbpClientApp::req_is_login() {
    try {
        const auto status = auth_request(AUTH_QUERY);
        if (status == 0) is_login_ = true;
        if (status == QZBP_STATUS_NO_AUTH) is_login_ = false;
        return status == 0;
    } catch (const std::exception&) {
        return false;
    }
}

int QzbpClientApp::req_keep_alive(std::optional<std::int64_t> keep_alive_s) {
    try {
        const std::int64_t keep = keep_alive_s ? *keep_alive_s : option_int("keep_alive", DEFAULT_KEEP_ALIVE_S);
        const auto status = static_cast<int>(auth_request(AUTH_KEEPALIVE, keep));
        if (status == 0) is_login_ = true;
        // Once cleared, run_step sends no more keep-alives until an answer sets the flag again.
        if (status == QZBP_STATUS_NO_AUTH) is_login_ = false;
        print_debug(fmt::format("keep alive ret={}", status));
        return status;
    } catch (const std::exception&) {
        return -1;
    }
}

bool QzbpClientApp::req_logout() {
    return guarded("req_logout", [&] {
        if (auth_request(AUTH_LOGOUT) != 0) return false;
        is_login_ = false;
        return true;
    });
}

bool QzbpClientApp::req_change_password(const std::string& password) {
    const TraceSecretScope secret;  // the stream tracer shows no dump of this request
    // The 0 fills the number field, which precedes the password in the request.
    return guarded("req_change_password", [&] { return auth_request(AUTH_CHANGE_PASSWORD, 0, password) == 0; });
}

// ---- application log ----

bool QzbpClientApp::req_set_app_log(std::uint32_t tag_flags, const std::optional<std::string>& filter) {
    return guarded("req_set_app_log", [&] {
        WBuffer w;
        w.write_uint32(tag_flags);
        if (filter) w.write_str(*filter, APP_LOG_FILTER_LEN);
        print_info(hex_str(w.data));
        return _req_cmd("APP_LOG_COLLECTOR", w.data, struct_event_ack()).get_int("status") == 0;
    });
}

std::optional<AppLogEvent> QzbpClientApp::event_app_log_recv(long long timeout_ms) {
    return guarded("event_app_log_recv", [&] {
        AppLogEvent out;
        auto frame = _event_recv("APP_LOG_COLLECTOR", timeout_ms);
        // No event in time is not a failure: the result is present with both parts empty.
        if (!frame) return out;
        // The length field is the last four bytes of the 12-byte header, offsets 8 to 11.
        const std::size_t length = struct_event_header().unpack(ByteView(*frame).subspan(8, 4)).length();
        const ByteView payload = qz_cmd_payload_view(*frame);
        // Needed because first() must not go past the view: length 20 with 16 payload bytes throws
        // here.
        if (length > payload.size())
            throw ValueError(fmt::format("app_log: length {} beyond the {} payload bytes", length, payload.size()));
        // Unpacked before the frame is moved, since `payload` is a view into it.
        out.tags = struct_event_app_log::unpack(payload.first(length));
        out.frame = std::move(*frame);
        return out;
    });
}

}  // namespace qzbp
