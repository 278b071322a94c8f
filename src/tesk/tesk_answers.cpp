/*
 * Walks parsed JSON down to the part the client needs, testing the type at each level and throwing
 * when it does not match. Nested members that may be JSON text inside the JSON are parsed on the
 * way by one helper. The map from the message decoder is the kind of reply that the "msg" decoder
 * takes, while the stored-entry decoder works on its own.
 */
#include "tesk/tesk_answers.hpp"

#include <fmt/format.h>

#include "toolkit/base64.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/json.hpp"

namespace qzbp {

namespace {

// A JSON member that may come as JSON text or as the value itself.
Value embedded_json(const Value& v) { return v.is_str() ? json_parse(v.as_str()) : v; }

}  // namespace

Map tesk_message_reply(std::string_view body) {
    Value answer = json_parse(body);
    if (!answer.is_map()) throw ValueError("the answer is not a JSON object");
    const Value* messages = answer.as_map().find("messages");
    if (!messages) throw KeyError("the answer has no \"messages\"");
    // Kept in a local because `list`, `first` and `data` below point into it.
    const Value inner = embedded_json(*messages);
    const Value* list = inner.is_map() ? inner.as_map().find("list") : nullptr;
    if (!list || !list->is_list() || list->as_list().empty()) throw KeyError("\"messages\" has no \"list\" entry");
    // Later entries of the list are ignored.
    const Value& first = list->as_list().front();
    const Value* data = first.is_map() ? first.as_map().find("data") : nullptr;
    if (!data) throw KeyError("the message has no \"data\"");
    Value reply = embedded_json(*data);
    if (!reply.is_map()) throw ValueError("the message's \"data\" is not an object");
    return std::move(reply.as_map());
}

// "result" is not looked at here, so the caller has to test it first.
Bytes tesk_reply_msg(const Map& reply) {
    const Value* msg = reply.find("msg");
    if (!msg || !msg->is_str()) throw KeyError("the reply has no \"msg\" text");
    return base64_decode(msg->as_str());
}

std::vector<std::pair<std::string, Bytes>> tesk_data_entries(std::string_view body, std::string_view event_name) {
    const Value answer = json_parse(body);
    const Value* list = answer.is_map() ? answer.as_map().find("list") : nullptr;
    if (!list || !list->is_list()) throw KeyError("the answer has no \"list\"");
    std::vector<std::pair<std::string, Bytes>> out;
    for (const Value& item : list->as_list()) {
        if (!item.is_map()) throw ValueError("a stored entry is not an object");
        const Value* en = item.as_map().find("event_name");
        if (!en || !en->is_str() || en->as_str() != event_name)
            throw ValueError(fmt::format("a stored entry of another event: {}", en ? to_text(*en) : "None"));
        const Value* data = item.as_map().find("data");
        // A missing "data" becomes a null value and so ends in the same KeyError as one of the
        // wrong type.
        const Value d = data ? embedded_json(*data) : Value();
        const Value* b64 = d.is_map() ? d.as_map().find("base64") : nullptr;
        if (!b64 || !b64->is_str()) throw KeyError("a stored entry has no \"data\".\"base64\"");
        // The text is written from the parsed entry, not cut out of the body.
        out.emplace_back(json_dumps(item), base64_decode(b64->as_str()));
    }
    return out;
}

}  // namespace qzbp
