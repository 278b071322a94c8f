#pragma once
// Decoders of the cloud platform's answers (outside bytes): each takes the
// answer's body and gives what the client uses, or throws (ValueError,
// KeyError, DecodeError) with the reason. Bodies are capped by the session.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolkit/bytes.hpp"
#include "toolkit/data_object.hpp"

namespace qzbp {

// A synchronous message's answer: its "messages" (JSON text, or the object
// itself), whose "list" holds at least one entry; that entry's "data"
// object is the device's reply.
Map tesk_message_reply(std::string_view body);
// The bytes of a reply whose "result" is true: the base64 decoding of "msg".
Bytes tesk_reply_msg(const Map& reply);

// A data query's entries for `event_name`, in the listed order: each entry's
// text (to recognise it when listed again) and its decoded
// "data"."base64". An entry of another event name fails the whole answer.
std::vector<std::pair<std::string, Bytes>> tesk_data_entries(std::string_view body, std::string_view event_name);

}  // namespace qzbp
