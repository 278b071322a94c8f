/*
 * Opens the connection to a device over one of the transports its entry offers. iostream_create
 * ranks the candidates, takes the first whose key option is filled in and hands it to
 * open_candidate, which builds the stream. On the way, the settings are written into the caller's
 * used record before the stream is constructed, so that a failure can be reported together with
 * what was tried. There is no fallback: if the chosen transport fails to open, the others are not
 * attempted.
 */
#include "cli/iostream_create.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "cli/qzbpcmd_constants.hpp"
#include "cli/qzbpcmd_errors.hpp"
#include "discovery/scan_records.hpp"
#include "discovery/tesk_iostream.hpp"
#include "toolkit/json.hpp"
#include "toolkit/url_mask.hpp"
#include "transport/mirel_iostream.hpp"
#include "transport/mqtt_iostream.hpp"
#include "transport/mqtt_client_id.hpp"
#include "transport/serial_iostream.hpp"
#include "transport/udp_iostream.hpp"

namespace qzbp {

namespace {

constexpr double UDP_RX_TIMEOUT_MS = 100;
// Kept in milliseconds like the UDP value, but SerialIostream is given seconds, so it is divided
// by 1000 where it is passed on.
constexpr double SERIAL_READ_TIMEOUT_MS = 1;

struct Candidate {
    std::string_view itf;
    std::string_view key;  // present in the options when the device can be reached this way
    std::string_view transport;
};
// Each itf has to match both a name in TRANS_INTERFACE, or the preferred name, to be considered
// and a branch in open_candidate to be opened.
constexpr std::array<Candidate, 5> CANDIDATES{{{"udpm", "maddr", "UDP multicast"},
                                               {"com", "com", "serial"},
                                               {"mqtt", "mqtt_url", "MQTT"},
                                               {"ble", "ble_address", "BLE"},
                                               {"tesk", "tesk_url", "TESK cloud"}}};

// The record can hold credentials as given, such as tesk_user, so it passes through masked_record
// before it becomes message text.
std::string used_text(const DataObject& used) { return json_dumps(masked_record(Value(used.copy()))); }

// The device behind the cloud platform: a logged-in client for tesk_url and
// the stream to the device whose id is tesk_devid.
std::unique_ptr<Iostream> open_tesk(const DataObject& args, DataObject& used) {
    used.set_item("tesk_url", args.get_str("tesk_url"));
    const std::string proxy = args.get_str("tesk_proxy", "");
    if (!proxy.empty()) used.set_item("proxies", Map{{"http", proxy}, {"https", proxy}});
    used.set_item("tesk_user", args.get_str("tesk_user", ""));  // masked when shown
    return tesk_iostream_open(args);
}

std::unique_ptr<Iostream> open_candidate(const Candidate& c, const DataObject& args, DataObject& used) {
    used.set_item("itf", c.itf);
    if (c.itf == "udpm") {
        const std::string host = args.get_str("maddr");
        const auto port = args.get_int("port", 8889);
        const std::string local = args.get_str("localaddr", "0.0.0.0");
        used.set_item("host", host);
        used.set_item("port", port);
        used.set_item("local_host", local);
        used.set_item("timeout_ms", static_cast<std::int64_t>(UDP_RX_TIMEOUT_MS));
        return std::make_unique<UdpIostream>(host, static_cast<int>(port), UDP_RX_TIMEOUT_MS, local);
    }
    if (c.itf == "com") {
        const std::string port = args.get_str("com");
        const auto baud = args.get_int("baudrate", 115200);
        // With the defaults, 1024 at 115200 baud gives 1024 / 14400 * 1000 + 500, about 571 ms,
        // which reaches the stream as 0.571 s.
        const double write_ms = serial_write_timeout_ms(static_cast<double>(args.get_int("mfu", 1024)),
                                                        static_cast<double>(baud));
        used.set_item("port", port);
        used.set_item("baudrate", baud);
        used.set_item("timeout_ms", static_cast<std::int64_t>(SERIAL_READ_TIMEOUT_MS));
        used.set_item("write_timeout_ms", write_ms);
        return std::make_unique<SerialIostream>(port, static_cast<int>(baud), SERIAL_READ_TIMEOUT_MS / 1000,
                                                write_ms / 1000);
    }
    if (c.itf == "mqtt") {
        // Keeps an option that was not given (nullopt) apart from one given as an empty string,
        // and turns a non-string value, such as a numeric one, into text.
        const auto opt = [&](const char* name) -> std::optional<std::string> {
            const Value& v = args.attr(name);
            if (v.is_null()) return std::nullopt;
            return v.is_str() ? v.as_str() : to_text(v);
        };
        // Recorded before the parameters are worked out, so an error raised there is still
        // reported with the URL.
        used.set_item("url", args.get_str("mqtt_url"));
        const DataObject params = mqtt_conn_params_gen(args.get_str("mqtt_url"), opt("mqtt_user"), mqtt_run_client_id(opt("mqtt_cid")),
                                                       opt("mqtt_sub"), opt("mqtt_pub"),
                                                       static_cast<int>(args.get_int("mqtt_qos", 0)));
        // Only the copy in used has its password masked; params keeps the real one for the
        // connection below.
        for (const auto& [name, value] : params.items())
            used.set_item(name, name == "password" ? Value(CREDENTIAL_MASK) : value);
        return std::make_unique<MqttIostream>(mqtt_params_from(params));
    }
    if (c.itf == "ble") {
        const std::string address = args.get_str("ble_address");
        used.set_item("ble_address", address);
        return std::make_unique<MirelIostream>(address);
    }
    if (c.itf == "tesk") return open_tesk(args, used);
    // recorded as the connection would use them, then refused
    for (const auto& [name, value] : args.items())
        if (name.starts_with(std::string(c.itf) + "_")) used.set_item(name, value);
    throw ConnectionError("the " + std::string(c.transport) + " transport is not available in this build of qzbpcmd");
}

}  // namespace

// Time to send mfu bytes at 8 bits each, in milliseconds, plus a fixed 500 ms. At 9600 baud, 1024
// bytes give about 853 + 500 = 1353 ms.
double serial_write_timeout_ms(double mfu, double baudrate) { return mfu / (baudrate / 8) * 1000 + 500; }

std::unique_ptr<Iostream> iostream_create(const DataObject& args, DataObject& used) {
    const Value& mac = args.attr("mac");
    // Checked outside the try block, so this error reaches the caller as it is instead of being
    // turned into QzbpCmdOpenError.
    if (mac.is_null() || (mac.is_list() && mac.as_list().empty())) throw QzbpCmdServerNotFound("not found (mac None)");

    std::vector<const Candidate*> order;
    // The preferred transport goes first and the rest follow in TRANS_INTERFACE order. A
    // preference that matches no candidate adds nothing here, which leaves the plain order.
    const std::string preferred = args.get_str("interface_preferred", TRANS_INTERFACE[0]);
    for (const auto& c : CANDIDATES)
        if (c.itf == preferred) order.push_back(&c);
    for (const auto name : TRANS_INTERFACE)
        for (const auto& c : CANDIDATES)
            if (c.itf == name && c.itf != preferred) order.push_back(&c);

    try {
        for (const Candidate* c : order) {
            const Value& key = args.attr(c->key);
            // An empty string counts as not set, just like null, so the next candidate gets its
            // turn.
            if (key.is_null() || (key.is_str() && key.as_str().empty())) continue;
            return open_candidate(*c, args, used);
        }
        // Thrown inside the try block on purpose of the handler below, which gives it the same
        // form as a failed open.
        throw ValueError("the device entry names no transport");
    } catch (const std::exception& e) {
        // The exception text may quote a URL with a password in it, so it is masked separately
        // from the record.
        throw QzbpCmdOpenError(used_text(used) + ": " + mask_url_password(e.what(), CREDENTIAL_MASK));
    }
}

}  // namespace qzbp
