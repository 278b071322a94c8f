// The device client against qzbps-sim over the Ovis tunnel on UDP multicast
// (private two-host network, frames of at most 1024 bytes, one outstanding
// request): file write, file read and firmware upload throughput, and the
// latency of one small request. The same binary also holds the raw 1 KB
// Ovis round trip of bench_ovis, the ceiling of one segment per round trip.
// Run it through the network script:
//   scripts/netns-run build/release/bench/bench_client
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tests/e2e/sim_tunnel.hpp"
#include "client/qzbp_client_app.hpp"
#include "toolkit/print.hpp"

namespace {

using namespace qzbp;
namespace fs = std::filesystem;

constexpr long MFU = 1024;
constexpr std::size_t FILE_SIZE = 1 << 20;

// One simulated device on host B and a client on host A, for the whole run.
class Bench {
public:
    // The network check comes first, so without the private network no directory or simulator is
    // created and b stays null. Once a Bench has been built it is kept, even if its setup failed,
    // and callers then get nullptr each time.
    static Bench* get() {
        static std::unique_ptr<Bench> b;
        if (!b && e2e::netns_available()) b.reset(new Bench());
        return b && b->client_ ? b.get() : nullptr;
    }
    // The client is released while the simulator's stream still exists. The simulator is then
    // released before the directory that holds its root is deleted.
    ~Bench() {
        client_.reset();
        sim_.reset();
        fs::remove_all(dir_);
    }
    QzbpClientApp& client() { return *client_; }
    const std::string& local_file() const { return file_; }
    std::string path(const char* name) const { return (dir_ / name).string(); }

private:
    // Runs in steps that depend on each other: directory, payload file, simulator, client.
    // Stopping at any of them leaves client_ null, and the destructor can still clean up what was
    // made.
    Bench() {
        print_set_level(LEVEL_ERROR);
        std::string tmpl = (fs::temp_directory_path() / "qzbp-bench-client-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return;
        dir_ = tmpl;
        file_ = (dir_ / "payload.bin").string();
        std::mt19937 gen(1);
        std::string data(FILE_SIZE, '\0');
        // Only the low byte of each generated number is kept. Seed 1 makes the content the same
        // from run to run.
        for (auto& c : data) c = static_cast<char>(gen());
        std::ofstream(file_, std::ios::binary) << data;

        sim_ = std::make_unique<e2e::SimTunnel>(
            QZBPS_SIM_PATH,
            std::vector<std::string>{"--root", (dir_ / "device").string(), "--open-access", "--level", "error"},
            2 * MFU);
        if (!sim_->ok()) return;
        args_.set("retry", Value(3));
        args_.set("ack_timeout_ms", Value(1000));
        client_ = std::make_unique<QzbpClientApp>(sim_->stream(), &args_);
    }

    // The order matters: client_ is declared last, so it is destroyed before the stream and the
    // arguments it was given.
    fs::path dir_;
    std::string file_;
    DataObject args_;
    std::unique_ptr<e2e::SimTunnel> sim_;
    std::unique_ptr<QzbpClientApp> client_;
};

// Shared body of the three throughput benchmarks. Op gets the Bench and performs one complete
// transfer of the payload, returning false on failure. The setup in get() runs before the loop and
// is not timed.
template <typename Op>
void transfer(benchmark::State& state, Op op) {
    Bench* b = Bench::get();
    if (!b) {
        state.SkipWithError("run through scripts/netns-run (needs the private network and qzbps-sim)");
        return;
    }
    for (auto _ : state) {
        if (!op(*b)) {
            state.SkipWithError("transfer failed");
            // Leaves before the byte count is set, so a failed run reports an error and no
            // throughput.
            return;
        }
    }
    // Each iteration must move exactly FILE_SIZE bytes for this to hold, so a new operation passed
    // to transfer has to use the whole payload.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
    state.counters["segment"] = static_cast<double>(MFU - 40);
}

// With 984-byte segments the 1 MiB file needs 1065 full segments and one of 616 bytes.
void BM_ClientFileWrite(benchmark::State& state) {
    transfer(state, [](Bench& b) { return b.client().req_fileops_write("/bench.bin", b.local_file(), MFU - 40); });
}
BENCHMARK(BM_ClientFileWrite)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ClientFileRead(benchmark::State& state) {
    transfer(state, [](Bench& b) {
        // The device needs the file before it can be read. The static runs the upload on the first
        // call only and remembers its result, also when the library calls the benchmark again with
        // more iterations. If the upload failed, each later call fails at once without trying to
        // read.
        static bool written = b.client().req_fileops_write("/bench.bin", b.local_file(), MFU - 40);
        return written && b.client().req_fileops_read("/bench.bin", b.path("read.bin"), MFU - 40);
    });
}
BENCHMARK(BM_ClientFileRead)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// Sends the same payload file as the file write, so the byte count in transfer holds here too. The
// size passed is 1024 - 14 - 12 = 998 bytes.
void BM_ClientFirmwareUpload(benchmark::State& state) {
    transfer(state, [](Bench& b) { return b.client().req_firmware(1, b.local_file(), MFU - 14 - 12); });
}
BENCHMARK(BM_ClientFirmwareUpload)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// Does not go through transfer, because it moves no file and needs the time of each single
// request.
void BM_ClientGetSn(benchmark::State& state) {
    Bench* b = Bench::get();
    if (!b) {
        state.SkipWithError("run through scripts/netns-run (needs the private network and qzbps-sim)");
        return;
    }
    std::vector<double> us;
    for (auto _ : state) {
        // The clock is read right around the request, so storing the sample and growing the vector
        // stay out of the latency.
        const auto t0 = std::chrono::steady_clock::now();
        const auto sn = b->client().req_get_sn();
        const auto t1 = std::chrono::steady_clock::now();
        if (!sn) {
            state.SkipWithError("req_get_sn failed");
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    // At least one sample exists here, since the loop either stored one per iteration or returned
    // on the first failure.
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_ClientGetSn)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
