// Protocol core throughput: frame packing plus verification, and complete
// requests through the engine against an in-memory device that answers on
// the writer's thread.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "protocol/request_engine.hpp"
#include "toolkit/print.hpp"
#include "transport/memory_iostream.hpp"

namespace {

using namespace qzbp;

// Each iteration builds a new frame and then checks it, so the rate covers both steps together.
// BM_VerifyFrame times the check alone.
void BM_PackAndVerifyFrame(benchmark::State& state) {
    const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::uint8_t seq = 0;
    for (auto _ : state) {
        // seq is 8 bits wide and wraps from 255 to 0, so the frames differ between iterations.
        const Bytes frame = qz_pack_cmd(92, payload, false, true, QZ_DEFAULT_FLOWID, seq++);
        const bool ok = qz_verify_checksum(frame);
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("frame did not verify");
    }
    // Counts whole frames, payload plus wrapping, and counts each frame once although it is both
    // packed and verified.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(payload.size() + QZ_WRAP_LEN));
}
BENCHMARK(BM_PackAndVerifyFrame)->Arg(1024)->Arg(64)->Arg(65525);

void BM_VerifyFrame(benchmark::State& state) {
    // Packed once before the loop, so its cost stays out of the result.
    const Bytes frame = qz_pack_cmd(92, Bytes(static_cast<std::size_t>(state.range(0)), 0xA7));
    for (auto _ : state) benchmark::DoNotOptimize(qz_verify_checksum(frame));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_VerifyFrame)->Arg(1024);

// The device: answers every request with status 0 and `answer_data`.
void BM_EngineRequest(benchmark::State& state) {
    print_set_level(LEVEL_CRITICAL);
    // Status 0, then the answer data.
    Bytes status_and_data(4 + static_cast<std::size_t>(state.range(0)), 0x31);
    // Overwrites the first four of the 0x31 bytes with the zero status. With Arg(0) the answer is
    // these four bytes alone, with Arg(1024) it is 1028 bytes.
    std::fill_n(status_and_data.begin(), 4, 0);
    MemoryIostream stream("bench", 1000);
    stream.set_record_writes(false);
    // Runs inside the engine's write, so the answer is already fed when the engine starts to read.
    // The lambda holds status_and_data by reference, which therefore has to outlive the stream's
    // use.
    stream.set_peer([&](ByteView w, MemoryIostream& s) {
        const int seq = w[4];
        // The command id sits above the two low bits of the little-endian word at offset 10: id 92
        // is stored there as 368 plus those two bits, and the shift brings back 92.
        const int id = load_le16(w.data() + 10) >> 2;
        // The answer carries the request's sequence number plus one, and the mask turns 256 into 0
        // after a request with 255.
        s.feed(qz_pack_cmd(id, status_and_data, true, false, QZ_DEFAULT_FLOWID, (seq + 1) & 0xFF));
    });
    DataObject args;
    args.set("retry", Value(0));
    comm engine(args, stream);
    const Bytes request(16, 0x42);
    for (auto _ : state) {
        auto answer = engine.req_cmd("SYSINFO", request, false);
        if (!answer) {
            state.SkipWithError("no answer");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EngineRequest)->Arg(0)->Arg(1024);

}  // namespace
