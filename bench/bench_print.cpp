// The printer's two costs that matter: a filtered-out debug call (per-packet
// tracing that is switched off) and the worker's delivery rate to a log file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "toolkit/print.hpp"

namespace {

using namespace qzbp;

struct Counted {
    static inline std::atomic<long> conversions{0};
};
std::string to_text(const Counted&) {
    ++Counted::conversions;
    return "counted";
}

// Console at ERROR, no log file: print_debug must stop at the level test.
void BM_FilteredDebug(benchmark::State& state) {
    print_set_level(LEVEL_ERROR);
    print_done();
    Counted::conversions = 0;
    const Counted value;
    long i = 0;
    for (auto _ : state) {
        print_debug("packet", ++i, value, 3.25);
        benchmark::ClobberMemory();
    }
    if (Counted::conversions != 0) state.SkipWithError("a filtered call formatted its values");
    state.SetItemsProcessed(state.iterations());
    print_set_level(LEVEL_INFO);
}
BENCHMARK(BM_FilteredDebug);

// Lines per second from print_info to the log file, console off, including the
// final print_flush of each batch.
void BM_LogFileLines(benchmark::State& state) {
    namespace fs = std::filesystem;
    std::string dir = (fs::temp_directory_path() / "qzbp-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) {
        state.SkipWithError("no temporary directory");
        return;
    }
    print_off();
    begin_log((fs::path(dir) / "bench").string(), LEVEL_DEBUG, -1, -1, -1);
    const long batch = state.range(0);
    long n = 0;
    for (auto _ : state) {
        for (long i = 0; i < batch; ++i) print_info("sent frame", ++n, "to device", "0C:1D:2E:3F:40:51", "bytes", 64);
        print_flush();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    print_done();
    print_on();
    fs::remove_all(dir);
}
BENCHMARK(BM_LogFileLines)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
