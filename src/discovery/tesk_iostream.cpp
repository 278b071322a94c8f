/*
 * Presents a cloud device as a byte stream: writes go out as requests whose answers are queued for
 * reading, and reads poll the device's events and logs.
 */
#include "discovery/tesk_iostream.hpp"

#include "discovery/tesk_qzbps_client.hpp"

namespace qzbp {

namespace {
std::string record_name(const Map& record) {
    const Value* v = record.find("name");
    return v && v->is_str() ? v->as_str() : std::string("None");
}
}  // namespace

// client_ must be declared before device_: members are initialized in declaration order, and the
// second initializer moves the parameter away.
TeskQzbpIostream::TeskQzbpIostream(std::shared_ptr<TeskQzbpsClient> client, const Map& record)
    : client_(client), device_(std::move(client), record) {
    set_iname("TeskQzbpIostream(" + record_name(record) + ")");
}

void TeskQzbpIostream::write(ByteView data) {
    // The answer comes back from the request itself, so it is put into the read buffer here;
    // absent or empty answers add nothing.
    if (auto answer = device_.send_req(data); answer && !answer->empty()) rb_.push(*answer);
}

std::optional<Bytes> TeskQzbpIostream::read_low() {
    // Events go before logs. With neither, a call can use up both poll times.
    if (auto event = device_.get_qzbp_event(READ_POLL_MS)) return event;
    return device_.get_qzbp_log(READ_POLL_MS);
}

}  // namespace qzbp
