/*
 * Turns a failed client operation into a ClientFailure that says why it failed, and into console
 * text. client_guard takes a guard_watch snapshot before the body runs; afterwards thrown_failure
 * (for an exception) or empty_result_failure (for an empty result) compares it with the current
 * state. The evidence is whether the thread's status report count moved and, for exceptions,
 * whether the connection's last send time changed. Status reports are read for the calling thread,
 * so snapshot and comparison must happen on the same one.
 */
#include "client/client_guard.hpp"

#include <fmt/format.h>

#include "toolkit/console_text.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

namespace {

// A status without a row in the code table still gives its number, so the report never loses it.
std::string status_text(std::int32_t status) {
    if (const auto row = result_get(status)) return fmt::format("status {} ({}: {})", status, row->name, row->text);
    return fmt::format("status {}", status);
}

}  // namespace

const char* to_string(ClientFailureKind kind) noexcept {
    switch (kind) {
        case ClientFailureKind::none: return "no failure";
        case ClientFailureKind::no_answer: return "no answer from the device";
        case ClientFailureKind::device_status: return "the device reported a failure";
        case ClientFailureKind::no_result: return "the device's answer holds no result";
        case ClientFailureKind::malformed_answer: return "malformed answer from the device";
        case ClientFailureKind::invalid_request: return "invalid request, nothing was sent";
        case ClientFailureKind::unsupported: return "not supported for this device server";
        case ClientFailureKind::local_io: return "local file or stream error";
        case ClientFailureKind::other: return "failure";
    }
    return "failure";
}

std::string to_string(const ClientFailure& failure) {
    if (!failure) return to_string(ClientFailureKind::none);
    std::string text = failure.op + ": " + to_string(failure.kind);
    if (!failure.detail.empty()) text += ": " + failure.detail;
    return text;
}

// Bases are initialized before members, so the message is built while `failure` is still whole;
// only then is it moved into failure_.
ClientError::ClientError(ClientFailure failure, const std::string& context)
    : Error(context.empty() ? to_string(failure) : context + ": " + to_string(failure)), failure_(std::move(failure)) {}

void report_client_failure(const char* op, const std::exception& e) {
    std::string text(1, '\n');
    text += failure_report(e);
    text += "\n    raised in QzbpClientApp::";
    text += op;
    print_error(text);
    print_flush();
}

void print_answer_record(const std::string& text) {
    // the record holds the device's text: its C1 controls escaped like JSON escapes the C0 ones
    if (can_print(LEVEL_INFO)) print_info(json_console_text(text) + "\n");
}

GuardWatch guard_watch(const comm& conn) noexcept {
    return {status_reports_of_this_thread(), conn.last_send_time_ms()};
}

ClientFailure thrown_failure(const char* op, const std::exception& e, const GuardWatch& watch, const comm& conn) {
    ClientFailure f{ClientFailureKind::other, op, e.what()};
    // A value that does not fit after a request went out came from the
    // answer; before, it came from the caller.
    const bool sent = conn.last_send_time_ms() != watch.last_send_ms;
    const StatusReports now = status_reports_of_this_thread();
    // The first match decides. FileError is tested twice: with a new status report the device is
    // the cause, and only without one does it fall through to local_io.
    if (dynamic_cast<const TimeoutError*>(&e)) {
        f.kind = ClientFailureKind::no_answer;
    } else if (dynamic_cast<const FileError*>(&e) && now.count != watch.statuses.count) {
        // A remote file the device refused to list or open: its status is the cause.
        f = {ClientFailureKind::device_status, op, fmt::format("{} ({})", e.what(), status_text(now.last)), now.last};
    } else if (dynamic_cast<const FileError*>(&e) || dynamic_cast<const ConnectionError*>(&e)) {
        f.kind = ClientFailureKind::local_io;
    } else if (dynamic_cast<const FrameSizeError*>(&e)) {
        f.kind = ClientFailureKind::invalid_request;
    } else if (dynamic_cast<const NotImplemented*>(&e)) {
        f.kind = ClientFailureKind::unsupported;
    } else if (dynamic_cast<const ValueError*>(&e) || dynamic_cast<const TypeError*>(&e) ||
               dynamic_cast<const KeyError*>(&e) || dynamic_cast<const IndexError*>(&e) ||
               dynamic_cast<const RangeError*>(&e) || dynamic_cast<const OverflowError*>(&e) ||
               dynamic_cast<const DecodeError*>(&e)) {
        // For example, the ValueError of req_set_sn for a serial number of 70 bytes comes before
        // any send and gives invalid_request.
        f.kind = sent ? ClientFailureKind::malformed_answer : ClientFailureKind::invalid_request;
    }
    return f;
}

ClientFailure empty_result_failure(const char* op, const GuardWatch& watch) {
    const StatusReports now = status_reports_of_this_thread();
    // The count is compared, not the status value, so a repeat of an earlier status still shows: 5
    // before and 6 now means device_status, 5 and 5 means no_result.
    if (now.count != watch.statuses.count)
        return {ClientFailureKind::device_status, op, status_text(now.last), now.last};
    return {ClientFailureKind::no_result, op, {}};
}

}  // namespace qzbp
