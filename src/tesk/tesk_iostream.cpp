/*
 * Carries a byte stream over messages to a cloud platform. Opening checks the settings, logs in
 * and asks the client for the device's stream. From then on a write puts its answer into the
 * read-ahead buffer, and a low-level read turns to the device's stored events and logs.
 */
#include "tesk/tesk_iostream.hpp"

#include "tesk/tesk_qzbps_client.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {

namespace {
std::string record_name(const Map& record) {
    const Value* v = record.find("name");
    return v && v->is_str() ? v->as_str() : std::string("None");
}
}  // namespace

std::unique_ptr<TeskQzbpIostream> tesk_iostream_open(const DataObject& config) {
    auto text = [&](const char* key) {
        // Null and empty settings are refused by name; a value that is not text is converted, so a
        // numeric id works.
        const Value& v = config.attr(key);
        if (v.is_null() || (v.is_str() && v.as_str().empty()))
            throw Error(std::string("\"tesk\" needs \"") + key + "\"");
        return v.is_str() ? v.as_str() : to_text(v);
    };
    const std::string url = text("tesk_url");
    const std::string user = text("tesk_user");
    const std::string devid = text("tesk_devid");
    // Splits at the first colon, so a:b:c gives the user a and the password b:c.
    const auto colon = user.find(':');
    if (colon == std::string::npos) throw ValueError("tesk_user must be user:password");
    std::map<std::string, std::string> proxies;
    const Value& proxy = config.attr("tesk_proxy");
    if (proxy.is_str() && !proxy.as_str().empty()) proxies = {{"http", proxy.as_str()}, {"https", proxy.as_str()}};
    auto client = TeskQzbpsClient::create(url, user.substr(0, colon), user.substr(colon + 1), std::move(proxies));
    if (!client->is_auth) throw ConnectionError("the cloud platform refused the login of " + user.substr(0, colon));
    return client->get_iostream(devid);
}

// `client_` copies the pointer before `device_` takes it by move, which relies on their
// declaration order.
TeskQzbpIostream::TeskQzbpIostream(std::shared_ptr<TeskQzbpsClient> client, const Map& record)
    : client_(client), device_(std::move(client), record) {
    set_iname("TeskQzbpIostream(" + record_name(record) + ")");
}

void TeskQzbpIostream::write(ByteView data) {
    // An absent or empty answer adds nothing to the buffer.
    if (auto answer = device_.send_req(data); answer && !answer->empty()) rb_.push(*answer);
}

std::optional<Bytes> TeskQzbpIostream::read_low() {
    if (auto event = device_.get_qzbp_event(READ_POLL_MS)) return event;
    return device_.get_qzbp_log(READ_POLL_MS);
}

}  // namespace qzbp
