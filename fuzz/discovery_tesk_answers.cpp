// The cloud platform's answers: a synchronous message's reply (and its
// "msg" bytes), a data query's stored entries, and the device list filter,
// each fed the whole input as an answer body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tesk/tesk_answers.hpp"
#include "tesk/tesk_qzbps_client.hpp"
#include "protocol_fuzz.hpp"
#include "toolkit/json.hpp"

using namespace qzbp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        const Map reply = tesk_message_reply(body);
        (void)tesk_reply_msg(reply);
    } catch (const std::exception&) {}
    try {
        (void)tesk_data_entries(body, "qzbp.qzbp_event");
    } catch (const std::exception&) {}
    try {
        const Value v = json_parse(body);
        const Value* list = v.is_map() ? v.as_map().find("list") : nullptr;
        if (list && list->is_list()) (void)tesk_filter_qzbps(list->as_list());
    } catch (const std::exception&) {}
    return 0;
}
