// Loading and writing back a devices file of about 10 MB (target: 30 MB/s or
// more for the round trip). The file is generated here: a list of device
// records with MAC, serial number, system information, texts and numbers.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "toolkit/data_object.hpp"

namespace {

// Builds the text in memory from the loop index alone, so each run measures the same input.
std::string devices_file(std::size_t target_bytes) {
    qzbp::DataObject root;
    qzbp::List devices;
    // The stop test counts 700 bytes per record instead of measuring the text. For 10 MiB
    // (10485760 bytes) it gives 14980 records, and the real size follows from the records.
    for (int i = 0; static_cast<std::size_t>(i) * 700 < target_bytes; ++i) {
        qzbp::Map sysinfo{{"model", "QZ-GW" + std::to_string(i % 7)},
                          {"version", fmt::format("1.{}.{}", i % 5, i % 13)},
                          {"uptime_ms", static_cast<std::int64_t>(i) * 7919},
                          {"load", 0.01 * (i % 100)},
                          {"heap_free", 65536 - i % 4096},
                          {"name", "网关 " + std::to_string(i)},
                          {"flags", qzbp::List{true, false, i % 3}}};
        // The index is spread over the address bytes, so records differ: i = 300 (0x012c) gives
        // mac 00:1a:2b:00:01:2c, sn SN0000000300 and ip 10.77.1.44. The note holds quotes, a
        // newline, a tab and a backslash, so the escaping code is exercised, and the name above
        // adds multi-byte characters.
        qzbp::Map dev{
            {"mac", fmt::format("00:1a:2b:{:02x}:{:02x}:{:02x}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff)},
            {"sn", fmt::format("SN{:010d}", i)},
            {"transport", "udp"},
            {"ip", fmt::format("10.77.{}.{}", (i >> 8) & 0xff, i & 0xff)},
            {"port", 8889},
            {"mtu", 1400},
            {"rssi", -40.5 - (i % 30)},
            {"note", "line \"one\"\nline two\t\\"},
            {"sysinfo", sysinfo}};
        devices.emplace_back(std::move(dev));
    }
    root.fromdict(qzbp::Value(qzbp::Map{{"devices", std::move(devices)}}));
    return root.tojson(4, true);
}

// Built once, on the first call. The benchmarks make that call before their loops, so generation
// is not timed.
const std::string& input() {
    static const std::string text = devices_file(10u << 20);
    return text;
}

void BM_JsonLoad(benchmark::State& state) {
    const std::string& text = input();
    for (auto _ : state) {
        // A new object in each iteration means that every load starts empty. Its destruction falls
        // inside the loop and is part of the measured time.
        qzbp::DataObject obj;
        obj.fromjson(text);
        benchmark::DoNotOptimize(obj);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_JsonWrite(benchmark::State& state) {
    qzbp::DataObject obj;
    // Parsed once outside the loop, so only the writing is timed.
    obj.fromjson(input());
    for (auto _ : state) {
        std::string out = obj.tojson(4, true);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input().size()));
}

// The devices-file round trip: read the text, load it, write it back.
void BM_JsonLoadAndWriteBack(benchmark::State& state) {
    const std::string& text = input();
    for (auto _ : state) {
        qzbp::DataObject obj;
        obj.fromjson(text);
        // The arguments must match those in devices_file, or the lengths compared below would
        // differ.
        std::string out = obj.tojson(4, true);
        // Compares lengths only, which costs next to nothing beside the parsing. A change that
        // keeps the length is not noticed.
        if (out.size() != text.size()) state.SkipWithError("round trip changed the text");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["file_MB"] = static_cast<double>(text.size()) / (1 << 20);
}

}  // namespace

BENCHMARK(BM_JsonLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLoadAndWriteBack)->Unit(benchmark::kMillisecond);
