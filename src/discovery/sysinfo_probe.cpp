#include "discovery/sysinfo_probe.hpp"

#include "ovis/iostream_ovis.hpp"
#include "protocol/code_tables.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/request_engine.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

namespace {

constexpr double ENTER_TIMEOUT_S = 0.1;

// The answer's status (first four payload bytes, not recorded as a device
// error) and what follows it.
std::optional<std::int32_t> answer_status(ByteView payload) {
    if (payload.size() < 4) return std::nullopt;
    return static_cast<std::int32_t>(payload[0] | (payload[1] << 8) | (payload[2] << 16) |
                                     (static_cast<std::uint32_t>(payload[3]) << 24));
}

}  // namespace

std::optional<std::string> probe_sysinfo(OvisClient& client, const std::shared_ptr<OvisDevice>& device,
                                         double ack_timeout_ms) {
    IostreamOvis tunnel(client, device);
    DataObject options;
    options.set_item("retry", 1);
    options.set_item("ack_timeout_ms", static_cast<std::int64_t>(ack_timeout_ms < 1 ? 1 : ack_timeout_ms));
    comm engine(options, tunnel);

    bool proto_mode = false;
    try {
        proto_mode = engine.switch_to_proto(ENTER_TIMEOUT_S);
    } catch (const std::exception& e) {
        print_warn("enter protocol mode failed\n", e.what());
    }

    std::optional<std::string> text;
    if (const auto frame = engine.req_cmd("SYSINFO", {}, false)) {
        const ByteView payload = qz_cmd_payload_view(*frame);
        const auto status = status_get(payload).status();
        if (status == 0 && payload.size() > 4) {
            // zero-terminated; a missing terminator ends the text at the frame's end
            std::string json = bytes_to_str(payload.subspan(4));
            if (!json.empty()) text = std::move(json);
        }
    }

    if (proto_mode) {
        // leave frame mode again, as a client for these servers does at its end
        if (const auto frame = engine.req_cmd("EXIT", {}, true)) {
            const auto status = answer_status(qz_cmd_payload_view(*frame));
            print_info("exit protocol mode: status=", status ? std::to_string(*status) : std::string("none"));
        }
    }
    tunnel.close();
    return text;
}

}  // namespace qzbp
