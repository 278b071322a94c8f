// Throughput of the AES file writer, and its peak memory on a 1 GiB stream.
//
//   build/<dir>/bench/bench_aes
//
// The memory benchmark runs first, so the process-wide peak RSS it reports
// (getrusage ru_maxrss) is not raised by anything the others allocate.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>

#include "toolkit/data_writer.hpp"
#include "toolkit/print.hpp"

namespace {

using qzbp::Bytes;

Bytes input(std::size_t n) {
    Bytes b(n);
    std::uint32_t x = 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

const Bytes key(32, 0x42);

double peak_rss_mib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// 1 GiB in writes of 100000 bytes (not a multiple of the segment, so the
// writer's buffering is exercised) to /dev/null.
void BM_AesWrite1GiBPeakRss(benchmark::State& state) {
    qzbp::print_set_level(qzbp::LEVEL_ERROR);
    const bool b64 = state.range(0) != 0;
    const Bytes piece = input(100000);
    const std::uint64_t total = std::uint64_t{1} << 30;
    for (auto _ : state) {
        qzbp::DataWriterAes w("/dev/null", key, b64);
        for (std::uint64_t done = 0; done < total; done += piece.size()) w.write(piece);
        w.close();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_AesWrite1GiBPeakRss)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AesWrite(benchmark::State& state) {
    qzbp::print_set_level(qzbp::LEVEL_ERROR);
    const bool b64 = state.range(0) != 0;
    const Bytes piece = input(static_cast<std::size_t>(state.range(1)));
    qzbp::DataWriterAes w("/dev/null", key, b64);
    for (auto _ : state) w.write(piece);
    w.close();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece.size()));
}
// {base64, write size}
BENCHMARK(BM_AesWrite)->Args({0, 4096})->Args({0, 1 << 20})->Args({1, 4096})->Args({1, 1 << 20});

}  // namespace
