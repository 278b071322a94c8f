/*
 * Keeps two generations of older device servers usable through the newer client interface. The
 * first class tracks frame mode in proto_mode_: the handshake sets it, an EXIT answered with
 * status 0 clears it, and destroy() depends on it. The second class builds the list-wise node
 * operations from single-node requests, sent one after another. The reply to such a request is
 * final or, on a wait-ack status, announces a later event that carries the outcome. One node's
 * failure becomes an entry in the JSON result and does not end the loop.
 */
#include "client/qzbp_client_compat.hpp"

#include <fmt/format.h>

#include "transport/iostream_debug.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

namespace {

// A node's "id" or "name" as text; absent when missing, null or empty.
std::optional<std::string> node_key(const Map& node, std::string_view field) {
    const Value* v = node.find(field);
    if (!v || v->is_null()) return std::nullopt;
    // An id given as a JSON number is accepted too: it goes through to_text, so callers handle one
    // text type.
    std::string text = v->is_str() ? v->as_str() : to_text(*v);
    if (text.empty()) return std::nullopt;
    return text;
}

// Null members stay in the text, so a property given as null still appears in what set_node_one
// sends.
std::string dump(const Value& value) {
    JsonWriteOptions opts;
    opts.drop_nulls = false;
    return json_dumps(value, opts);
}

}  // namespace

// ---- servers below 1.1.0 ----

QzbpClientApp_Compat_QS_1_0_x::QzbpClientApp_Compat_QS_1_0_x(Iostream& ios, DataObject& args_in,
                                                             ProgressDisplay* pbar_in, std::size_t log_queue_max)
    : QzbpClientApp(ios, &args_in, pbar_in, log_queue_max) {
    // The option counts as set when it is true or a non-zero number; text such as "1", null and 0
    // leave the device in plain mode. A failed handshake does not fail the construction, so
    // callers that need frame mode check proto_mode() afterwards.
    const Value& enter = args().attr("enter");
    const bool want = enter.is_bool() ? enter.as_bool() : (enter.is_number() && enter.as_double() != 0);
    if (want) enter_proto();
}

// Repeated calls cost nothing once in frame mode, since no second handshake is sent. A handshake
// that throws is turned into a warning and false, so the caller sees one kind of failure and may
// try again.
bool QzbpClientApp_Compat_QS_1_0_x::enter_proto() {
    if (proto_mode_) return true;
    try {
        proto_mode_ = comm().switch_to_proto(COMPAT_HANDSHAKE_TIMEOUT_S);
    } catch (const std::exception&) {
        print_warn("enter protocol mode failed\n");
        proto_mode_ = false;
    }
    return proto_mode_;
}

bool QzbpClientApp_Compat_QS_1_0_x::exit_proto(std::optional<int> retry) {
    return guarded("exit_proto", [&] {
        auto frame = comm().req_cmd(CmdName{"EXIT"}, {}, true, 0, retry);
        if (!frame) throw TimeoutError("EXIT: no answer from the device");
        // The status is shown, not decoded: a refusal is neither reported nor recorded.
        const ByteView payload = qz_cmd_payload_view(*frame);
        static const struct_event_ack proto;
        const auto ack = proto.unpack(payload.first(std::min(payload.size(), proto.size())));
        print_info(to_text(ack) + "\n");
        // Only status 0 changes the mode. After a refusal or a lost answer proto_mode_ stays true,
        // which matches a device that has not confirmed leaving frame mode.
        if (ack.status() != 0) return false;
        proto_mode_ = false;
        return true;
    });
}

// The result of EXIT is not passed on. After a successful EXIT a second call sends nothing, while
// after a refusal it sends EXIT again because proto_mode_ is still set.
void QzbpClientApp_Compat_QS_1_0_x::destroy() {
    if (proto_mode_ && exit_if_destroy_) exit_proto();
}

bool QzbpClientApp_Compat_QS_1_0_x::req_login(const std::string& password, std::optional<std::int64_t>) {
    const TraceSecretScope secret;  // the stream tracer shows no dump of this request
    return guarded("req_login", [&] {
        // The empty optional stands for the keep-alive value, which this AUTH form does not carry.
        // The login state is set only after status 0, so a refused password does not mark the
        // client as logged in.
        if (auth_request(AUTH_LOGIN, std::nullopt, password) != 0) return false;
        set_login(true);
        return true;
    });
}

bool QzbpClientApp_Compat_QS_1_0_x::req_change_password(const std::string& password) {
    const TraceSecretScope secret;  // the stream tracer shows no dump of this request
    return guarded("req_change_password",
                   [&] { return auth_request(AUTH_CHANGE_PASSWORD, std::nullopt, password) == 0; });
}

int QzbpClientApp_Compat_QS_1_0_x::req_keep_alive(std::optional<std::int64_t>) { return 0; }

// ---- servers up to 0.1.4 ----

bool QzbpClientApp_Compat_QS_0_1_4::set_node_one(const std::string& node_name, ByteView json_data) {
    return guarded("set_node_one", [&] {
        const Bytes frame = request("ORV_FLOW_NODE", struct_node_set_q::pack(to_bytes(node_name), json_data), true);
        const auto status = status_get(qz_cmd_payload_view(frame), true).status();
        if (status == 0) return true;
        if (status != QZBP_STATUS_WAIT_ACK) return false;
        const Bytes event = wait_event("SET_ORV_FLOW_NODE", COMPAT_NODE_SET_WAIT_MS);
        return status_get(qz_cmd_payload_view(event)).status() == 0;
    });
}

std::optional<std::string> QzbpClientApp_Compat_QS_0_1_4::node_answer_text(const Bytes& frame) {
    const ByteView payload = qz_cmd_payload_view(frame);
    // The JSON has no length of its own here: it is what remains of the frame after the fixed
    // answer part. The subtraction is signed because an unsigned one would wrap to a huge count
    // for a frame shorter than that part.
    const long n = static_cast<long>(frame.size()) - static_cast<long>(QZ_RESPOND_ACK_LEN);
    const auto rec = struct_node_get_a(n).unpack(payload);
    print_info(to_text(rec) + "\n");
    // No JSON bytes gives an empty string, not an absent value, so req_get_orv_flow_node still
    // passes it to json_parse instead of treating the request as failed.
    if (n <= 0) return std::string();
    return bytes_to_str(rec.get_bytes("json"));
}

// Follows the same two paths as set_node_one, but the caller chooses the wait. Reply and event
// share one layout, so node_answer_text reads the JSON from either.
std::optional<std::string> QzbpClientApp_Compat_QS_0_1_4::get_node_one(const std::string& node_name,
                                                                       long long wait_event_ms) {
    return guarded("get_node_one", [&]() -> std::optional<std::string> {
        const Bytes frame = request("ORV_FLOW_NODE", struct_node_get_q::pack(to_bytes(node_name)), false);
        const auto status = status_get(qz_cmd_payload_view(frame), true).status();
        if (status == 0) return node_answer_text(frame);
        if (status != QZBP_STATUS_WAIT_ACK) return std::nullopt;
        const auto event = _event_recv("GET_ORV_FLOW_NODE", wait_event_ms);
        if (!event) {
            // A missing event is recorded as no_answer, which lets it be told apart from a refusal
            // by status; both give an absent result.
            note_failure(ClientFailureKind::no_answer,
                         fmt::format("no GET_ORV_FLOW_NODE event within {} ms", wait_event_ms));
            return std::nullopt;
        }
        if (status_get(qz_cmd_payload_view(*event)).status() != 0) return std::nullopt;
        return node_answer_text(*event);
    });
}

// The packet size and wait arguments are not used, because each node travels in its own request
// and set_node_one has a fixed wait. The result list has one entry per input node, in input order.
std::optional<std::string> QzbpClientApp_Compat_QS_0_1_4::req_set_orv_flow_node(const std::string& json, long,
                                                                                long long) {
    return guarded("req_set_orv_flow_node", [&] {
        const Value parsed = json_parse(json);
        if (!parsed.is_list()) throw ValueError("the node list must be a JSON list");
        const List& nodes = parsed.as_list();
        if (nodes.empty()) throw ValueError("the node list is empty");
        // Check every node before the first is sent.
        for (const Value& node : nodes) {
            if (!node.is_map() || (!node_key(node.as_map(), "id") && !node_key(node.as_map(), "name")))
                throw ValueError(fmt::format("props ({}) not node name or id.", dump(node)));
        }
        List results;
        for (const Value& node : nodes) {
            const Map& props = node.as_map();
            const auto id = node_key(props, "id");
            const auto name = node_key(props, "name");
            // The id addresses the node when both are given, and the whole node, id and name
            // included, is sent as its JSON. The value of name is present whenever id is absent,
            // as the check above has made sure.
            const bool ok = set_node_one(id ? *id : *name, to_bytes(dump(node)));
            Map result;
            result.set("$result", Value(ok ? NODE_RESULT_OK : NODE_RESULT_FAILED));
            // The report prefers the name, the reverse of the addressing: a node with id 7 and
            // name "a" is sent under "7" and reported with "name": "a". The original value is
            // copied, so a numeric id stays a number in the result.
            if (name) result.set("name", *props.find("name"));
            else result.set("id", *props.find("id"));
            results.emplace_back(std::move(result));
        }
        return dump(Value(std::move(results)));
    });
}

std::optional<std::string> QzbpClientApp_Compat_QS_0_1_4::req_get_orv_flow_node(const std::string& names,
                                                                                long long wait_event_ms) {
    return guarded("req_get_orv_flow_node", [&] {
        List results;
        std::size_t pos = 0;
        // Empty parts are dropped: "a;;b" asks for "a" and "b", and an empty string gives an empty
        // list. Setting pos one past the end after the last part is what ends the loop.
        while (pos <= names.size()) {
            auto end = names.find(';', pos);
            if (end == std::string::npos) end = names.size();
            const std::string name = names.substr(pos, end - pos);
            pos = end + 1;
            if (name.empty()) continue;
            std::optional<Value> props;
            if (const auto text = get_node_one(name, wait_event_ms)) {
                // The parse has its own catch so that unreadable JSON costs only this node and the
                // remaining names are still asked for.
                try {
                    props = json_parse(*text);
                } catch (const std::exception& e) {
                    print_error(fmt::format("node \"{}\": {}", name, e.what()));
                }
            }
            if (props) {
                // The device's JSON goes in unchanged; "$result" is added here only for failed
                // nodes.
                results.push_back(std::move(*props));
            } else {
                print_error(fmt::format("fail to get node props of \"{}\"", name));
                Map failed;
                failed.set("$result", Value(NODE_RESULT_FAILED));
                failed.set("name", Value(name));
                results.emplace_back(std::move(failed));
            }
        }
        return dump(Value(std::move(results)));
    });
}

std::optional<std::string> QzbpClientApp_Compat_QS_0_1_4::req_set_orv_flow_node_ex(const std::string&, long, long long,
                                                                                   bool) {
    // The return type is spelled out because a body that only throws would make the lambda return
    // void.
    return guarded("req_set_orv_flow_node_ex", []() -> std::optional<std::string> {
        throw NotImplemented("req_set_orv_flow_node_ex: not supported by device servers up to 0.1.4");
    });
}

std::optional<std::string> QzbpClientApp_Compat_QS_0_1_4::req_get_orv_flow_node_ex(const std::string&, long long,
                                                                                   bool) {
    return guarded("req_get_orv_flow_node_ex", []() -> std::optional<std::string> {
        throw NotImplemented("req_get_orv_flow_node_ex: not supported by device servers up to 0.1.4");
    });
}

}  // namespace qzbp
