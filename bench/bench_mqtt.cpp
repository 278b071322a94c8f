// The device client through a local mosquitto broker beside the same over UDP
// multicast, in one run: the median round trip of req_get_sn and the file
// write throughput at mfu 1024 (one outstanding request, segments of
// mfu - 40 bytes). The broker runs on 127.0.0.1 at a free port, started and
// stopped by the benchmark; the UDP side needs the private network:
//   scripts/netns-run build/release/bench/bench_mqtt
// (run directly, only the MQTT side is measured).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../tests/e2e/e2e_files.hpp"
#include "../tests/e2e/mqtt_sim.hpp"
#include "../tests/e2e/sim_tunnel.hpp"
#include "../tests/support/mosquitto_broker.hpp"
#include "client/qzbp_client_app.hpp"
#include "toolkit/print.hpp"

namespace {

using namespace qzbp;
namespace fs = std::filesystem;

constexpr long MFU = 1024;
constexpr std::size_t FILE_SIZE = 1 << 20;
constexpr const char* PASSWORD = "bench-password";

// One simulated device and a logged-in client per medium, for the whole run.
class Medium {
public:
    enum Kind { MQTT, UDPM };

    static Medium* get(Kind kind) {
        if (!tried_[kind]) {
            tried_[kind] = true;
            media_[kind].reset(new Medium(kind));
            if (!media_[kind]->client_) media_[kind].reset();
        }
        return media_[kind].get();
    }
    // Logs out, stops the simulators and the broker while the process is
    // whole (not from static destructors, after the print manager is gone).
    static void close_all() {
        for (auto& m : media_) m.reset();
        print_finish();
    }
    ~Medium() {
        if (client_) client_->destroy();
        client_.reset();
        sim_.reset();
        broker_.reset();
        fs::remove_all(dir_);
    }
    QzbpClientApp& client() { return *client_; }
    const std::string& payload() const { return payload_; }

private:
    explicit Medium(Kind kind) {
        print_set_level(LEVEL_ERROR);
        ::setenv("QZBPS_SIM_PASSWORD", PASSWORD, 1);
        std::string tmpl = (fs::temp_directory_path() / "qzbp-bench-mqtt-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return;
        dir_ = tmpl;
        payload_ = (dir_ / "payload.bin").string();
        e2e::put(payload_, e2e::random_bytes(FILE_SIZE, 1));
        const std::vector<std::string> options{"--root", (dir_ / "device").string(), "--run-ms", "900000"};
        if (kind == MQTT) {
            broker_ = std::make_unique<testing::MosquittoBroker>();
            if (!broker_->ok()) return;
            sim_ = e2e::mqtt_sim_tunnel(QZBPS_SIM_PATH, broker_->url(), options, 2 * MFU);
        } else {
            if (!e2e::netns_available()) return;
            sim_ = std::make_unique<e2e::SimTunnel>(QZBPS_SIM_PATH, options, 2 * MFU);
        }
        if (!sim_->ok()) return;
        args_.set("retry", Value(3));
        args_.set("ack_timeout_ms", Value(1000));
        args_.set("mtu", Value(MFU));
        args_.set("mfu", Value(MFU));
        client_ = std::make_unique<QzbpClientApp>(sim_->stream(), &args_);
        if (!client_->req_login(PASSWORD, 300)) client_.reset();
    }

    static inline std::unique_ptr<Medium> media_[2];
    static inline bool tried_[2] = {false, false};

    fs::path dir_;
    std::string payload_;
    DataObject args_;
    std::unique_ptr<testing::MosquittoBroker> broker_;
    std::unique_ptr<e2e::SimTunnel> sim_;
    std::unique_ptr<QzbpClientApp> client_;
};

void skip(benchmark::State& state, Medium::Kind kind) {
    state.SkipWithError(kind == Medium::MQTT ? "no mosquitto broker or simulated device"
                                             : "UDP multicast needs scripts/netns-run");
}

// Median and 90th percentile of single req_get_sn round trips, in microseconds.
void BM_GetSn(benchmark::State& state, Medium::Kind kind) {
    Medium* m = Medium::get(kind);
    if (!m) return skip(state, kind);
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto sn = m->client().req_get_sn();
        const auto t1 = std::chrono::steady_clock::now();
        if (!sn) {
            state.SkipWithError("get_sn failed");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p90_us"] = us[us.size() * 9 / 10];
}

// One 1 MiB file written per iteration.
void BM_FileWrite(benchmark::State& state, Medium::Kind kind) {
    Medium* m = Medium::get(kind);
    if (!m) return skip(state, kind);
    for (auto _ : state) {
        if (!m->client().req_fileops_write("/bench.bin", m->payload(), MFU - 40)) {
            state.SkipWithError("file write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}

BENCHMARK_CAPTURE(BM_GetSn, mqtt, Medium::MQTT)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GetSn, udpm, Medium::UDPM)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FileWrite, mqtt, Medium::MQTT)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FileWrite, udpm, Medium::UDPM)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Medium::close_all();
    return 0;
}
