/*
 * Runs discovery for a set period, exchanges text with one device and prints what was found. The
 * records live in the OvisClient: run reads packets straight from its stream and passes them to
 * it, and list prints the records held there, so it shows only what earlier calls gathered. A
 * request made with req travels in the client's data packets.
 */
#include "ovis/ovis_client_app.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/text.hpp"
#include "toolkit/time.hpp"

namespace qzbp {

namespace {

// A null field gives an empty text; numbers and other values that are not strings are rendered by
// to_text.
std::string field_text(const DataObject& obj, const char* key) {
    const Value& v = obj.attr(key);
    if (v.is_null()) return "";
    return v.is_str() ? v.as_str() : to_text(v);
}

}  // namespace

OvisClientApp::OvisClientApp(OvisClient& client, double run_period) : client_(client), run_period_(run_period) {}

void OvisClientApp::run() {
    client_.send_query();
    const double deadline = time_now_ms() + run_period_;
    Iostream& s = client_.iostream();
    while (time_now_ms() < deadline) {
        check_interrupt();
        const auto head = s.read(OVIS_HEADER_LEN);
        if (!head || head->empty()) {
            sleep_ms(std::min(100.0, std::max(1.0, deadline - time_now_ms())));
            continue;
        }
        if (can_print(LEVEL_DEBUG)) print_debug(fmt::format("recv header: len {}", head->size()));
        const auto header = ovis_header_decode(*head);
        if (!header) continue;
        Bytes payload;
        if (header->length > 0) {
            if (auto p = s.read(header->length)) payload = std::move(*p);
        }
        // The payload gets a single read, so one that is still incomplete is not handed on. A
        // length of 0 matches the empty payload.
        if (payload.size() == header->length) client_.report_packet_handle(*header, payload);
    }
}

std::optional<std::string> OvisClientApp::req(const OvisDevice& device, const std::string& text, double timeout_ms) {
    client_.send_data(device, to_bytes(text));
    const auto answer = client_.recv_data(device, timeout_ms);
    if (!answer) return std::nullopt;
    // The text ends at the first zero byte or at the end of the packet. An empty string therefore
    // means that the device did answer, while null means that no answer came in time.
    const auto end = std::find(answer->begin(), answer->end(), 0);
    return std::string(answer->begin(), end);
}

void OvisClientApp::list() {
    for (std::size_t i = 0; i < client_.devices.size(); ++i) {
        const OvisDevice& d = *client_.devices[i];
        std::string name = d.name;
        std::string proto = d.protocol;
        if (d.services && !d.services->is_list_mode()) {
            if (name.empty()) name = field_text(*d.services, "name");
            if (proto.empty()) proto = field_text(*d.services, "protocol");
        }
        // Names and service texts come from the device: printed escaped.
        print_info(fmt::format("OVIS: device[{}]: {} (mac {}) (proto {})", i, escape_control(name), d.mac_hex(" "),
                               escape_control(proto)));
        if (!d.services) continue;
        // The entries: the items of a list, or the records under "services".
        std::vector<Value> entries;
        if (d.services->is_list_mode()) {
            entries = d.services->iter();
        } else {
            const Value& sv = d.services->attr("services");
            if (sv.is_list()) {
                entries = sv.as_list();
            } else {
                // With no list under "services", members that are themselves objects become the
                // entries: of a text member "name" and an object member "a", only "a" is taken.
                for (const auto& [key, value] : d.services->items())
                    if (value.is_object()) entries.push_back(value);
            }
        }
        for (std::size_t n = 0; n < entries.size(); ++n) {
            // Skipped items still count in n, so the printed number is the item's place in
            // entries.
            if (!entries[n].is_object()) continue;
            const DataObject& e = *entries[n].as_object();
            print_info(fmt::format("OVIS: device[{}].service[{}]: {} (proto {}) (addr {})", i, n,
                                   escape_control(field_text(e, "name")), escape_control(field_text(e, "protocol")),
                                   escape_control(field_text(e, "addrinfo"))));
        }
    }
}

}  // namespace qzbp
