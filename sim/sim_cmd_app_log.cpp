// Application log: APP_LOG_COLLECTOR switches a session's collector on (tag
// flags, optional filter text) or off; SimDevice::tick sends its records.
#include "sim_commands.hpp"
#include "toolkit/rbuffer.hpp"
#include "toolkit/wbuffer.hpp"

namespace qzbp::sim {

// Tags of every value type: time stamp (uint32 ms), level (uint8), message
// (text), module (uint16), uptime (uint64 us), context (4 raw bytes).
Bytes sim_app_log_tags(double uptime_ms, const std::string& msg) {
    WBuffer w;
    w.write_uint16((2 << 12) | 1);
    w.write_uint16(4);
    w.write_uint32(static_cast<std::int64_t>(static_cast<std::uint32_t>(uptime_ms)));
    w.write_uint16((0 << 12) | 2);
    w.write_uint16(1);
    w.write_uint8(2);
    w.write_uint16((5 << 12) | 3);
    w.write_uint16(static_cast<std::int64_t>(msg.size()));
    w.write_binary(to_bytes(msg));
    w.write_uint16((1 << 12) | 4);
    w.write_uint16(2);
    w.write_uint16(0x51);
    w.write_uint16((3 << 12) | 5);
    w.write_uint16(8);
    const auto uptime_us = static_cast<std::uint64_t>(uptime_ms * 1000);
    w.write_uint32(static_cast<std::int64_t>(uptime_us & 0xFFFFFFFFu));
    w.write_uint32(static_cast<std::int64_t>(uptime_us >> 32));
    w.write_uint16((4 << 12) | 6);
    w.write_uint16(4);
    w.write_binary(Bytes{0xDE, 0xAD, 0xBE, 0xEF});
    return std::move(w.data);
}

void cmd_app_log(SimRequest& r) {
    RBuffer in(r.payload);
    const auto flags = in.read_uint32();
    if (!flags || in.size() > 4 * 513) return r.answer(QZBP_STATUS_INVAL);
    std::string filter;
    if (!in.empty()) filter = in.read_str(static_cast<long long>(in.size())).value_or("");
    r.s.app_log_flags = *flags;
    r.s.app_log_filter = filter;
    r.s.next_app_log = r.now() + r.cfg().app_log_period_ms;
    r.answer(QZBP_STATUS_OK);
    // The first record follows at once, so that a client sees the collector
    // work without waiting for the transport's next tick.
    if (*flags != 0) {
        const std::string msg = "qzbps-sim log collector on";
        if (filter.empty() || msg.find(filter) != std::string::npos)
            r.emit_event(qz_event_id("APP_LOG_COLLECTOR"), sim_app_log_tags(r.now() - r.st.boot_ms, msg),
                         r.cfg().event_delay_ms);
    }
}

}  // namespace qzbp::sim
