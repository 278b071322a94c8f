// Round trip of one 1 KB Ovis data packet (1012 payload bytes + 12 header
// bytes) over UDP multicast on the private two-host network: the client on
// host A sends to the group, an echoing simulated device on host B answers.
// Run it through the network script:
//   scripts/netns-run build/release/bench/bench_ovis
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "../tests/unit/transport/netns_peer.hpp"
#include "ovis/ovis_client.hpp"
#include "toolkit/print.hpp"
#include "transport/udp_iostream.hpp"

namespace {

using namespace qzbp;

void BM_OvisMulticastRoundTrip(benchmark::State& state) {
    if (!netns::available()) {
        state.SkipWithError("run through scripts/netns-run (needs the private network)");
        return;
    }
    print_set_level(LEVEL_ERROR);
    const OvisMac mac{0x02, 0x11, 0x22, 0x0A, 0x0B, 0x0C};
    netns::OvisResponder device("224.0.0.127", 47400, {{mac, R"({"name": "echo"})"}});
    UdpIostream stream("224.0.0.127", 47400, 100, netns::LOCAL_ADDR, 0);
    OvisClient client(stream, 1024, 1024);
    const OvisDevice dev(mac);
    const Bytes payload(1024 - OVIS_HEADER_LEN, 0x5A);
    std::vector<double> us;
    us.reserve(1 << 20);
    client.send_query();  // sets last_send_time: no keep-alive during the run
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        client.send_data(dev, payload);
        const auto echo = client.recv_data(dev, 1000);
        const auto t1 = std::chrono::steady_clock::now();
        if (!echo || echo->size() != payload.size()) {
            state.SkipWithError("lost echo");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["round_trips/s"] = benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OvisMulticastRoundTrip)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
