#pragma once
// The failure guard of the client's request operations: a failure raised
// inside is reported at error level as a line break, the failure's kind and
// message, and the operation where it arose; the console is flushed and the
// operation gives false (an empty result). A user interrupt (qzbp::Interrupted)
// is not an std::exception and always reaches the caller.
//
// The guard also records why the operation failed, as a ClientFailure: the
// caller keeps the boolean result and may ask the client for the kind.
//
//   if (!client.req_get_sn()) print_error(to_string(client.last_failure()));
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/code_tables.hpp"
#include "protocol/request_engine.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/failure_guard.hpp"

namespace qzbp {

// Why a guarded operation failed.
enum class ClientFailureKind {
    none,              // it did not fail
    no_answer,         // no answer or awaited event in time (TimeoutError)
    device_status,     // the device answered with a non-zero status
    no_result,         // the device answered, but without the result asked for
    malformed_answer,  // an answer that does not decode (ValueError and kin after a request went out)
    invalid_request,   // refused before anything was sent (a bad argument, a frame too large)
    unsupported,       // not offered by this client for this server (NotImplemented)
    local_io,          // a local file or the stream failed (FileError, ConnectionError)
    other,             // any other failure
};

// A short description of the kind, as mosquitto_strerror gives one per code.
const char* to_string(ClientFailureKind kind) noexcept;

struct ClientFailure {
    ClientFailureKind kind = ClientFailureKind::none;
    std::string op;           // the operation ("req_get_sn")
    std::string detail;       // the failure's message, or the device status as text
    std::int32_t status = 0;  // device_status: the status

    explicit operator bool() const noexcept { return kind != ClientFailureKind::none; }
};

// "{op}: {kind}: {detail}" ("{op}: {kind}" without detail); "no failure" for none.
std::string to_string(const ClientFailure& failure);

// A subcommand's failure after a client operation gave no result: it carries
// the client's last failure. The report reads
// "ClientError: {context}: {to_string(failure)}" (without context and its colon
// when the context is empty).
class ClientError : public Error {
public:
    explicit ClientError(ClientFailure failure, const std::string& context = {});
    const char* kind() const noexcept override { return "ClientError"; }
    const ClientFailure& failure() const noexcept { return failure_; }

private:
    ClientFailure failure_;
};

// Reports `e` as a failure of client operation `op` and flushes the console.
void report_client_failure(const char* op, const std::exception& e);

// Prints a decoded answer record at info level, followed by an empty line.
void print_answer_record(const std::string& text);

// What the guard looks at when an operation starts, to classify its failure.
struct GuardWatch {
    StatusReports statuses;  // the thread's status reports
    double last_send_ms;     // the engine's last send time
};

GuardWatch guard_watch(const comm& conn) noexcept;
// A failure raised inside the operation.
ClientFailure thrown_failure(const char* op, const std::exception& e, const GuardWatch& watch, const comm& conn);
// An operation that gave false (an empty result) without raising.
ClientFailure empty_result_failure(const char* op, const GuardWatch& watch);

// Runs `body` as client operation `op` over `conn`, recording in `last` why
// it failed (none when it succeeded). A failure recorded inside `body` (by a
// guarded operation it calls, or noted by itself) is kept when `body` then
// gives an empty result.
template <typename F>
auto client_guard(const char* op, ClientFailure& last, const comm& conn, F&& body)
    -> guard_detail::guarded_t<std::invoke_result_t<F>> {
    const GuardWatch watch = guard_watch(conn);
    last = {};
    try {
        auto result = guard_detail::call(std::forward<F>(body));
        if (result) last = {};
        else if (!last) last = empty_result_failure(op, watch);
        else if (last.op.empty()) last.op = op;
        return result;
    } catch (const std::exception& e) {
        report_client_failure(op, e);
        last = thrown_failure(op, e, watch, conn);
        return {};
    }
}

}  // namespace qzbp
