// The device client over BLE: the fake BlueZ (qzbps-bluez) on a private
// D-Bus started by the benchmark, a simulated device behind the module, every
// frame through MirelIostream, OvisClient and IostreamOvis. File write
// throughput at the default mtu (1024: one characteristic value per Ovis
// piece; notifications of 244 bytes, an ATT MTU of 247) and the latency of
// req_get_sn.
//   build/release/bench/bench_ble
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tests/e2e/ble_link.hpp"
#include "client/qzbp_client_app.hpp"
#include "toolkit/print.hpp"

namespace {

using namespace qzbp;
namespace fs = std::filesystem;

constexpr long MFU = 1024;
// At the segment size of MFU - 40 = 984 bytes, one file takes 266 full segments and a last one of
// 400 bytes.
constexpr std::size_t FILE_SIZE = 256 * 1024;

// Owns the temporary directory, the link and the client for both benchmarks in this program. The
// client is built on the link's stream and on a pointer to args_, so both are declared before
// client_ and outlive it.
class Bench {
public:
    // The static is built on the first call, whichever benchmark makes it. A constructor that gave
    // up early leaves client_ null, so that call and later ones return nullptr without a new
    // attempt.
    static Bench* get() {
        static std::unique_ptr<Bench> b(new Bench());
        return b->client_ ? b.get() : nullptr;
    }
    // The client goes before the link whose stream it uses, and the directory goes last because
    // the device's root lies inside it.
    ~Bench() {
        client_.reset();
        link_.reset();
        fs::remove_all(dir_);
    }
    QzbpClientApp& client() { return *client_; }
    const std::string& local_file() const { return file_; }

private:
    // Each early return leaves client_ null, which is how get() learns that the setup failed.
    Bench() {
        print_set_level(LEVEL_ERROR);
        std::string tmpl = (fs::temp_directory_path() / "qzbp-bench-ble-XXXXXX").string();
        // mkdtemp replaces the X's in tmpl itself, so dir_ can only be taken from it afterwards.
        if (!::mkdtemp(tmpl.data())) return;
        dir_ = tmpl;
        file_ = (dir_ / "payload.bin").string();
        // The fixed seed gives the same payload in each run, so results stay comparable.
        std::mt19937 gen(1);
        std::string data(FILE_SIZE, '\0');
        for (auto& c : data) c = static_cast<char>(gen());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // any transfer reads it.
        std::ofstream(file_, std::ios::binary) << data;
        link_ = std::make_unique<e2e::BleLink>(
            QZBPS_BLUEZ_PATH, "C0:00:00:00:00:01",
            std::vector<std::string>{"--root", (dir_ / "device").string(), "--open-access", "--level", "error"}, 1024,
            MFU + 12);
        if (!link_->ok()) return;
        args_.set("retry", Value(3));
        args_.set("ack_timeout_ms", Value(2000));
        client_ = std::make_unique<QzbpClientApp>(link_->stream(), &args_);
    }
    fs::path dir_;
    std::string file_;
    DataObject args_;
    std::unique_ptr<e2e::BleLink> link_;
    std::unique_ptr<QzbpClientApp> client_;
};

void BM_BleFileWrite(benchmark::State& state) {
    Bench* b = Bench::get();
    if (!b) {
        state.SkipWithError("the fake BlueZ or the device behind it did not start");
        return;
    }
    for (auto _ : state) {
        if (!b->client().req_fileops_write("/bench.bin", b->local_file(), MFU - 40)) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}
// Real time is used because the thread mostly waits for the device, and CPU time would leave those
// waits out.
BENCHMARK(BM_BleFileWrite)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BleGetSn(benchmark::State& state) {
    Bench* b = Bench::get();
    if (!b) {
        state.SkipWithError("the fake BlueZ or the device behind it did not start");
        return;
    }
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto sn = b->client().req_get_sn();
        const auto t1 = std::chrono::steady_clock::now();
        if (!sn) {
            state.SkipWithError("req_get_sn failed");
            return;
        }
        // The samples are kept by hand because the library reports a mean, which hides the slow
        // tail.
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    // The index is rounded down and stays below size(): 1000 samples give index 990, and a single
    // sample gives 0.
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_BleGetSn)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
