// Request rate of a simulated device on the in-memory path: the request
// engine talking to SimDevice through MemoryIostream (the path of every
// client unit test), and the device's request handler alone.
#include <benchmark/benchmark.h>

#include "protocol/frame_codec.hpp"
#include "protocol/request_engine.hpp"
#include "sim_device.hpp"
#include "sim_ovis.hpp"
#include "toolkit/data_object.hpp"
#include "toolkit/print.hpp"
#include "transport/memory_iostream.hpp"

using namespace qzbp;
using namespace qzbp::sim;

namespace {

// Measures the full circle: the engine writes a request, the device turns it into output frames,
// and these are fed back into the stream that the engine reads.
void BM_SimEngineSysinfo(benchmark::State& state) {
    print_off();
    SimDevice dev(SimConfig{});
    MemoryIostream ios("sim", 5);
    ios.set_record_writes(false);
    ios.set_peer([&](ByteView w, MemoryIostream& self) {
        // One request may produce several outputs or none. Each is fed with the delay the device
        // gave it, so a delay set there would show up in the measured time.
        for (auto& o : dev.on_bytes("bench", w)) self.feed(o.bytes, o.delay_ms);
    });
    DataObject args;
    args.set("retry", Value(0));
    comm engine(args, ios);
    for (auto _ : state) {
        auto a = engine.req_cmd("SYSINFO", {}, false);
        if (!a) state.SkipWithError("no answer");
        benchmark::DoNotOptimize(a);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimEngineSysinfo);

// Calls the device directly, without engine or stream, so the gap to the benchmark above is
// roughly the cost of those two.
void BM_SimHandlerAppdata(benchmark::State& state) {
    SimConfig cfg;
    cfg.open_access = true;
    SimDevice dev(cfg);
    // One request is packed before the loop and reused, so the device sees the same sequence
    // number 9 each time.
    const Bytes req = qz_pack_cmd(90, Bytes{4, 0, 1, 2, 3, 4}, false, true, 65535, 9);
    for (auto _ : state) benchmark::DoNotOptimize(dev.on_bytes("bench", req));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimHandlerAppdata);

// One query packet is handed to a hub filled with 256 devices in each iteration.
void BM_SimHubQuery256(benchmark::State& state) {
    SimOvisHub hub;
    sim_hub_populate(hub, SimConfig{}, 256);
    const Bytes query = ovis_packet_make(OVIS_CODE_QUERY);
    for (auto _ : state) benchmark::DoNotOptimize(hub.on_bytes("bench", query));
    // Counts devices, not queries: 1000 iterations are reported as 256000 items. The factor must
    // match the number passed to sim_hub_populate.
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_SimHubQuery256);

}  // namespace
