// Diagnostics: the TEST data round trip, stack and heap tables, processor
// load and system statistics.
#include <fmt/format.h>

#include "sim_commands.hpp"
#include "toolkit/rbuffer.hpp"

namespace qzbp::sim {

namespace {

constexpr std::uint32_t MAX_CPULOAD_MS = 60000;

}  // namespace

// TEST and CPULOAD answer with WAIT_ACK and deliver the outcome in an event,
// or, with AnswerForms::direct_diag, in the answer itself.
void cmd_test(SimRequest& r) {
    const int evt = qz_event_id("TEST");
    const bool direct = r.cfg().forms.direct_diag;
    if (r.isset) {
        if (r.payload.size() > SIM_MAX_APPDATA) return r.answer(QZBP_STATUS_LONG);
        r.st.test_data.assign(r.payload.begin(), r.payload.end());
        if (direct) return r.answer(QZBP_STATUS_OK);
        r.answer(QZBP_STATUS_WAIT_ACK);
        return r.event(evt, QZBP_STATUS_OK);
    }
    const Bytes data = sim_str_z(std::string(r.st.test_data.begin(), r.st.test_data.end()));
    if (direct) return r.answer(QZBP_STATUS_OK, data);
    r.answer(QZBP_STATUS_WAIT_ACK);
    r.event(evt, QZBP_STATUS_OK, data);
}

void cmd_stack(SimRequest& r) {
    r.answer(QZBP_STATUS_OK, sim_str_z("task,stack_size,stack_used,stack_free\nmain,8192,3120,5072\nnet,4096,2210,1886\n"
                                       "qzbps,6144,2980,3164\norvflow,8192,4410,3782\n"));
}

void cmd_heap(SimRequest& r) {
    r.answer(QZBP_STATUS_OK, sim_str_z("heap,total,used,free,min_free\nsram,262144,118304,143840,120112\n"
                                       "psram,4194304,1048576,3145728,3012000\n"));
}

void cmd_cpuload(SimRequest& r) {
    RBuffer in(r.payload);
    const auto ms = in.read_uint32();
    if (!ms || !in.empty() || *ms > MAX_CPULOAD_MS) return r.answer(QZBP_STATUS_INVAL);
    const std::string csv = fmt::format("task,run_time_ms,load_percent\nmain,{},12.5\nnet,{},4.0\nqzbps,{},1.5\nidle,{},82.0\n",
                                        *ms / 8, *ms / 25, *ms * 3 / 200, *ms * 41 / 50);
    // A direct answer carries the load of the window that just ended: the
    // answer cannot wait the run time without outlasting the client's
    // answer time-out.
    if (r.cfg().forms.direct_diag) return r.answer(QZBP_STATUS_OK, sim_str_z(csv));
    r.answer(QZBP_STATUS_WAIT_ACK);
    r.event(qz_event_id("CPULOAD"), QZBP_STATUS_OK, sim_str_z(csv), *ms);
}

void cmd_sysstat(SimRequest& r) {
    const auto& st = r.st;
    const json j{{"uptime_s", static_cast<long>((r.now() - st.boot_ms) / 1000)},
                 {"restarts", st.restarts},
                 {"rx_frames", st.rx_frames},
                 {"tx_frames", st.tx_frames},
                 {"heap_free", 143840},
                 {"cpu_load", 18.0},
                 {"sessions", st.sessions.size()}};
    r.answer_json(j);
}

}  // namespace qzbp::sim
