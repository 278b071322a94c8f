// QzbpClientApp: flow-graph operations. JSON goes out in numbered pieces and
// comes back either in the answer or in a stream of event pieces.
#include <fmt/format.h>

#include "client/file_transfer.hpp"
#include "client/qzbp_client_app.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/time.hpp"
#include "toolkit/wbuffer.hpp"

namespace qzbp {

namespace {

// Bytes in front of the text in each event piece; the collector skips them to reach the data.
constexpr std::size_t PIECE_HEAD_LEN = 16;  // status, total, offset, length

Bytes string_arg(const std::string& text) {
    WBuffer w;
    w.write_str(text);
    // A member of a local object is not moved on return by itself, so std::move avoids copying the
    // buffer.
    return std::move(w.data);
}

// Setting and reading nodes both choose their command here, so access_raw means the same for the
// two directions.
CmdName node_command(bool access_raw) { return access_raw ? CmdName("ORV_FLOW_NODE_EX") : CmdName("ORV_FLOW_NODE"); }

}  // namespace

// Sends the JSON piece by piece and returns the text the device announces in the closing event.
// The answer to each piece steers the loop: status 0 asks for the next piece, QZBP_STATUS_WAIT_ACK
// means the outcome follows as an event, and anything else ends the transfer with nullopt.
std::optional<std::string> QzbpClientApp::set_orv_flow_node_impl(const std::string& json, long max_packet,
                                                                 long long wait_event_ms, bool access_raw) {
    // A piece length of 0 would never advance the offset, and a negative one would turn into a
    // huge size_t in the cast below.
    if (max_packet < 1) throw ValueError(fmt::format("max_packet {} (must be at least 1)", max_packet));
    Bytes text(json.begin(), json.end());
    // The terminating zero is part of the text and of the announced total. It also means that an
    // empty JSON string still sends one piece, of a single byte.
    text.push_back(0);
    const CmdName cmd = node_command(access_raw);
    std::size_t offset = 0;
    while (offset < text.size()) {
        // The last piece takes what is left. For 10 characters and max_packet 4 the text has 11
        // bytes, sent as 4 at offset 0, 4 at offset 4 and 3 at offset 8.
        const std::size_t len = std::min(text.size() - offset, static_cast<std::size_t>(max_packet));
        const Bytes arg = struct_req_orv_flow_json_frame::pack(
            static_cast<long>(text.size()), static_cast<long>(offset), ByteView(text.data() + offset, len));
        const Bytes frame = request(cmd, arg, true);
        const auto status = status_get(qz_cmd_payload_view(frame), true).status();
        if (status == 0) {
            // The offset moves only after the device has taken the piece, so it always equals the
            // number of bytes accepted.
            offset += len;
            continue;
        }
        if (status != QZBP_STATUS_WAIT_ACK) return std::nullopt;
        // The event is kept in a local variable because the payload below is only a view into it.
        const Bytes event = wait_event("SET_ORV_FLOW_NODE", wait_event_ms);
        const ByteView payload = qz_cmd_payload_view(event);
        // A failure status is handled before unpacking, so only a successful event is read as a
        // JSON answer.
        if (status_get(payload).status() != 0) return std::nullopt;
        const auto outcome = struct_resp_set_orv_flow_json(static_cast<long>(payload.size())).unpack(payload);
        if (can_print(LEVEL_INFO)) print_answer_record(to_text(outcome));
        return bytes_to_str(outcome.get_bytes("json"));
    }
    // The device answers the last piece with WAIT_ACK; it never did.
    print_error(fmt::format("{}: every piece was taken, but no outcome was announced", cmd.text()));
    return std::nullopt;
}

std::optional<std::string> QzbpClientApp::req_set_orv_flow_node_ex(const std::string& json, long max_packet,
                                                                   long long wait_event_ms, bool access_raw) {
    return guarded("req_set_orv_flow_node_ex",
                   [&] { return set_orv_flow_node_impl(json, max_packet, wait_event_ms, access_raw); });
}

std::optional<std::string> QzbpClientApp::req_set_orv_flow_node(const std::string& json, long max_packet,
                                                                long long wait_event_ms) {
    // Same as the _ex form with access_raw off, which selects the plain node command.
    return guarded("req_set_orv_flow_node",
                   [&] { return set_orv_flow_node_impl(json, max_packet, wait_event_ms, false); });
}

// Common path of the requests that yield JSON. The first answer either carries the text itself or,
// with QZBP_STATUS_WAIT_ACK, announces that it follows in events named evt_name. When
// direct_answer_allowed is false, a plain status 0 is not a result and gives nullopt like any
// error status.
std::optional<std::string> QzbpClientApp::orv_flow_json_request(CmdName cmd_name, ByteView arg, bool isset,
                                                                EvtName evt_name, long long wait_event_ms,
                                                                bool direct_answer_allowed) {
    const Bytes frame = request(cmd_name, arg, isset);
    const ByteView payload = qz_cmd_payload_view(frame);
    const auto status = status_get(payload, true).status();
    if (status == 0 && direct_answer_allowed) {
        const auto piece = struct_resq_orv_flow_json_frame(static_cast<long>(payload.size())).unpack(payload);
        if (can_print(LEVEL_INFO)) print_answer_record(to_text(piece));
        return bytes_to_str(piece.get_bytes("json"));
    }
    if (status != QZBP_STATUS_WAIT_ACK) return std::nullopt;
    // The collector has already reported why it gave up, so an empty result is passed on without
    // another message.
    const auto collected = _event_orv_flow_json_frame_recv(evt_name, wait_event_ms);
    if (!collected) return std::nullopt;
    return bytes_to_str(*collected);
}

// Joins event pieces into one byte string. Pieces have to arrive in order and without gaps, and
// agree on the total; the first one that breaks this drops everything collected so far. For a
// total of 10, a piece at offset 0 with length 6 and one at offset 6 with length 4 complete the
// text.
std::optional<Bytes> QzbpClientApp::_event_orv_flow_json_frame_recv(EvtName evt_name, long long wait_event_ms) {
    Bytes collected;
    std::optional<std::uint64_t> expected_total;
    std::size_t pieces = 0;
    // One deadline covers the whole collection, so a slow stream of pieces can't extend the wait.
    // A wait time of zero or less never enters the loop and ends in the timeout message.
    const double deadline = time_now_ms() + static_cast<double>(wait_event_ms);
    double now = time_now_ms();
    while (now < deadline) {
        // The cast cuts off fractions, so 1 is added to keep the wait at 1 ms or more: with 0.4 ms
        // left it is 1, not 0.
        const auto left = static_cast<long long>(deadline - now) + 1;
        const Bytes event = wait_event(evt_name, left);
        const ByteView payload = qz_cmd_payload_view(event);
        if (status_get(payload).status() != 0) {
            // An event with another status is skipped, not treated as the end. The clock has to be
            // read again before continuing, or a run of such events would never reach the
            // deadline.
            now = time_now_ms();
            continue;
        }
        const auto piece = struct_resq_orv_flow_json_frame(static_cast<long>(payload.size())).unpack(payload);
        if (can_print(LEVEL_INFO)) print_info(to_text(piece));
        const std::uint64_t total = piece.get_uint("total");
        const std::uint64_t offset = piece.get_uint("offset");
        const std::uint64_t length = piece.get_uint("length");
        // The bytes collected so far are the only offset accepted, so a lost, repeated or
        // reordered piece stops the collection. The first piece has to start at 0.
        if (offset != collected.size()) {
            print_error(fmt::format("frame.offset={} len(bdata)={}", offset, collected.size()));
            return std::nullopt;
        }
        // The first piece fixes the total. A later one with another total belongs to a different
        // text and must not be mixed in.
        if (expected_total && *expected_total != total) {
            print_error(fmt::format("frame.total={} changed from {}", total, *expected_total));
            return std::nullopt;
        }
        expected_total = total;
        // A text of `total` bytes never needs more pieces than it has bytes.
        const std::uint64_t max_pieces = std::min<std::uint64_t>(MAX_JSON_COLLECT_PIECES, total + 1);
        // The piece count guards against pieces of length 0, which pass the offset check without
        // making progress. The limit is total + 1 so that an empty text, with total 0, may still
        // arrive as one piece. The total is tested first, so memory use stays bounded before
        // anything is appended.
        if (total > MAX_JSON_COLLECT_BYTES || ++pieces > max_pieces || offset + length > total) {
            print_error(
                fmt::format("frame.total={} offset={} length={} piece {}: beyond the limits ({} bytes, {} pieces)",
                            total, offset, length, pieces, MAX_JSON_COLLECT_BYTES, MAX_JSON_COLLECT_PIECES));
            return std::nullopt;
        }
        const ByteView data = payload.subspan(PIECE_HEAD_LEN);
        collected.insert(collected.end(), data.begin(), data.end());
        // Completion is judged from the announced numbers, and the function returns at once
        // without waiting for another event.
        if (offset + length == total) return collected;
        now = time_now_ms();
    }
    print_error(fmt::format("timeout {}ms", wait_event_ms));
    return std::nullopt;
}

std::optional<std::string> QzbpClientApp::get_orv_flow_node_impl(const std::string& node_names, long long wait_event_ms,
                                                                 bool access_raw) {
    // The buffer from string_arg() is a temporary that lives until this call returns, which is
    // long enough for the view passed as argument.
    return orv_flow_json_request(node_command(access_raw), string_arg(node_names), false, "GET_ORV_FLOW_NODE",
                                 wait_event_ms, true);
}

std::optional<std::string> QzbpClientApp::req_get_orv_flow_node_ex(const std::string& node_names,
                                                                   long long wait_event_ms, bool access_raw) {
    return guarded("req_get_orv_flow_node_ex",
                   [&] { return get_orv_flow_node_impl(node_names, wait_event_ms, access_raw); });
}

std::optional<std::string> QzbpClientApp::req_get_orv_flow_node(const std::string& names, long long wait_event_ms) {
    return guarded("req_get_orv_flow_node", [&] { return get_orv_flow_node_impl(names, wait_event_ms, false); });
}

std::optional<std::string> QzbpClientApp::req_get_orv_flow_node_desc(const std::string& types,
                                                                     long long wait_event_ms) {
    return guarded("req_get_orv_flow_node_desc", [&] {
        // A direct answer is allowed here, as for reading nodes, so a short description can come
        // back without any event.
        return orv_flow_json_request("ORV_FLOW_NODE_DESC", string_arg(types), false, "GET_ORV_FLOW_NODE_DESC",
                                     wait_event_ms, true);
    });
}

std::optional<std::string> QzbpClientApp::req_load_orv_flow_graph(const std::string& names, long long wait_event_ms) {
    return guarded("req_load_orv_flow_graph", [&] {
        return orv_flow_json_request("LOAD_ORV_FLOW_GRAPH", string_arg(names), true, "LOAD_ORV_FLOW_GRAPH",
                                     wait_event_ms, true);
    });
}

std::optional<std::string> QzbpClientApp::req_reload_orv_flow_graph(long long wait_event_ms) {
    return guarded("req_reload_orv_flow_graph", [&] {
        // No argument goes with this request; the empty braces stand for an empty payload.
        return orv_flow_json_request("RELOAD_ORV_FLOW_GRAPH", {}, true, "RELOAD_ORV_FLOW_GRAPH", wait_event_ms, true);
    });
}

std::optional<std::string> QzbpClientApp::req_get_orv_flow_sys_info(long long wait_event_ms) {
    return guarded("req_get_orv_flow_sys_info", [&] {
        // Direct answers are off here and in the run info and graph info requests below: the text
        // is accepted from the events only.
        return orv_flow_json_request("ORV_FLOW_SYS_INFO", {}, false, "GET_ORV_FLOW_SYS_INFO", wait_event_ms, false);
    });
}

std::optional<std::string> QzbpClientApp::req_get_orv_flow_run_info(long long wait_event_ms) {
    return guarded("req_get_orv_flow_run_info", [&] {
        return orv_flow_json_request("ORV_FLOW_RUN_INFO", {}, false, "GET_ORV_FLOW_RUN_INFO", wait_event_ms, false);
    });
}

std::optional<std::string> QzbpClientApp::req_get_orv_flow_graph_info(const std::string& names,
                                                                      long long wait_event_ms) {
    return guarded("req_get_orv_flow_graph_info", [&] {
        return orv_flow_json_request("ORV_FLOW_GRAPH_INFO", string_arg(names), false, "GET_ORV_FLOW_GRAPH_INFO",
                                     wait_event_ms, false);
    });
}

bool QzbpClientApp::req_delete_orv_flow_graph() {
    // The payload is empty, and only the status of the acknowledgement decides the result.
    return guarded("req_delete_orv_flow_graph",
                   [&] { return _req_cmd("DELETE_ORV_FLOW_GRAPH", {}, struct_event_ack()).get_int("status") == 0; });
}

bool QzbpClientApp::req_download_orv_flow_graph(int firmware_id, const std::string& firmware_path, long seg_len) {
    return guarded("req_download_orv_flow_graph", [&] {
        return write_firmware(comm_, "DOWNLOAD_ORV_FLOW_GRAPH", firmware_id, firmware_path, seg_len, pbar_);
    });
}

// Only listens for the event, so the download has to be requested beforehand. A missing event and
// a status other than 0 both give false, and callers can't tell them apart.
bool QzbpClientApp::wait_orv_flow_graph_upgrade(long long wait_event_ms) {
    print_info(fmt::format("wait for UPGRADE_ORV_FLOW_GRAPH event. ({} ms)", wait_event_ms));
    const auto frame = _event_recv("UPGRADE_ORV_FLOW_GRAPH", wait_event_ms);
    if (!frame) return false;
    return status_get(qz_cmd_payload_view(*frame)).status() == 0;
}

// Stores into the repository under the same command name the reading request uses; the two differ
// in the decoder and in the flag passed after it.
bool QzbpClientApp::req_set_orv_flow_node_repo(const std::string& json_str) {
    return guarded("req_set_orv_flow_node_repo", [&] {
        return record_status(_req_cmd_ex("ORV_FLOW_NODE_REPO", string_arg(json_str), unpack_status)) == 0;
    });
}

std::optional<std::string> QzbpClientApp::req_get_orv_flow_node_repo(const std::string& names) {
    // The return type is written out because nullopt and a plain string would not deduce to one
    // type. Callers can rely on the difference: nullopt is a refused request, "" a successful one
    // without text.
    return guarded("req_get_orv_flow_node_repo", [&]() -> std::optional<std::string> {
        const DataObject record = _req_cmd_ex("ORV_FLOW_NODE_REPO", string_arg(names), unpack_json, false);
        if (record_status(record) != 0) return std::nullopt;
        // Status 0 without text: the repository holds nothing of those names.
        return record_text(record, "json").value_or("");
    });
}

bool QzbpClientApp::req_clear_orv_flow_node_repo() {
    return guarded("req_clear_orv_flow_node_repo",
                   [&] { return _req_cmd("CLEAR_ORV_FLOW_NODE_REPO", {}, struct_event_ack()).get_int("status") == 0; });
}

}  // namespace qzbp
