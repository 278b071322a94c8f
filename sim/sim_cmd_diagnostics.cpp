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

// Rows of priority, name, total, max deep, used, free.
void cmd_stack(SimRequest& r) {
    r.answer(QZBP_STATUS_OK,
             sim_str_z(r.cfg().stack_csv.value_or("0,idle,1024,512,256,768\n10,main,8192,4410,3120,5072\n"
                                                  "8,net,4096,3010,2210,1886\n12,qzbps,6144,2980,2500,3644\n"
                                                  "9,orvflow,8192,6100,4410,3782\n")));
}

// Rows of name, total, max deep, used, free.
void cmd_heap(SimRequest& r) {
    r.answer(QZBP_STATUS_OK, sim_str_z(r.cfg().heap_csv.value_or("sram,262144,140000,118304,143840\n"
                                                                 "psram,4194304,1200000,1048576,3145728\n")));
}

void cmd_cpuload(SimRequest& r) {
    RBuffer in(r.payload);
    const auto ms = in.read_uint32();
    if (!ms || !in.empty() || *ms > MAX_CPULOAD_MS) return r.answer(QZBP_STATUS_INVAL);
    // Rows of priority, name, run time in ms, usage rate.
    const std::string csv =
        r.cfg().cpuload_csv.value_or(fmt::format("10,main,{},10.5\n8,net,{},7\n12,qzbps,{},1.5\n0,idle,{},81\n",
                                                 *ms * 105 / 1000, *ms * 7 / 100, *ms * 15 / 1000, *ms * 81 / 100));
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
