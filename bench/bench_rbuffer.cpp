// RBuffer under a parser's load: small typed reads between small pushes while
// a backlog stays buffered. The cost per byte must not grow with the backlog
// (compaction is amortised, reads never move the unread bytes).
#include <benchmark/benchmark.h>

#include "toolkit/rbuffer.hpp"

namespace {

void BM_RBufferSmallReads(benchmark::State& state) {
    const qzbp::Bytes backlog(static_cast<std::size_t>(state.range(0)), 0x5A);
    const qzbp::Bytes piece(64, 0xA5);
    qzbp::RBuffer rb;
    rb.push(backlog);
    std::uint64_t sum = 0;
    for (auto _ : state) {
        rb.push(piece);
        for (int k = 0; k < 32; ++k) sum += *rb.read_uint16();
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece.size()));
}
BENCHMARK(BM_RBufferSmallReads)->Arg(0)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace
