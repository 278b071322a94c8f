// Varlo_TCP on loopback, loaded with dlopen as a host does: frames per second
// from a converter through the receive queue to VCI_Receive (client and server
// mode), from VCI_Transmit to a converter, and the memory of 1,000,000 queued
// frames.
#include "Varlo_TCP.h"
#include "converter.hpp"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using varlo::sim::Converter;

struct Vci {
    void* library = nullptr;
    decltype(&::VCI_OpenDevice) OpenDevice;
    decltype(&::VCI_CloseDevice) CloseDevice;
    decltype(&::VCI_StartCAN) StartCAN;
    decltype(&::VCI_Transmit) Transmit;
    decltype(&::VCI_Receive) Receive;
    decltype(&::VCI_GetReceiveNum) GetReceiveNum;
    decltype(&::VCI_GetReference) GetReference;
    decltype(&::VCI_SetReference) SetReference;

    Vci() {
        library = dlopen(VARLO_TCP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) throw std::runtime_error(dlerror());
        Get(OpenDevice, "VCI_OpenDevice");
        Get(CloseDevice, "VCI_CloseDevice");
        Get(StartCAN, "VCI_StartCAN");
        Get(Transmit, "VCI_Transmit");
        Get(Receive, "VCI_Receive");
        Get(GetReceiveNum, "VCI_GetReceiveNum");
        Get(GetReference, "VCI_GetReference");
        Get(SetReference, "VCI_SetReference");
    }
    template <class F>
    void Get(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(library, name));
    }
    static Vci& Instance() {
        static Vci vci;
        return vci;
    }
};

constexpr std::uint32_t kType = 4;

// A device in client mode connected to a listening converter, or in server
// mode with the converter connected to it.
struct Link {
    Vci& vci = Vci::Instance();
    Converter converter{{.keep_received = false}};
    std::uint32_t index;

    Link(std::uint32_t device_index, bool server) : index(device_index) {
        vci.OpenDevice(kType, index, 0);
        std::uint32_t mode = server ? VCI_WORK_MODE_SERVER : VCI_WORK_MODE_CLIENT;
        vci.SetReference(kType, index, 0, VCI_REF_WORK_MODE, &mode);
        if (server) {
            std::uint32_t port;
            {
                Converter probe;
                probe.Listen("127.0.0.1", 0);
                port = probe.port();
            }
            vci.SetReference(kType, index, 0, VCI_REF_LOCAL_PORT, &port);
            if (vci.StartCAN(kType, index, 0) != 1 || !converter.Connect("127.0.0.1", static_cast<std::uint16_t>(port)))
                throw std::runtime_error("server start failed");
            std::uint32_t clients = 0;
            while (vci.GetReference(kType, index, 0, VCI_REF_CLIENT_COUNT, &clients), clients == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            converter.Listen("127.0.0.1", 0);
            char ip[] = "127.0.0.1";
            std::uint32_t port = converter.port();
            vci.SetReference(kType, index, 0, VCI_REF_DEST_IP, ip);
            vci.SetReference(kType, index, 0, VCI_REF_DEST_PORT, &port);
            if (vci.StartCAN(kType, index, 0) != 1 || !converter.WaitPeers(1, 10000))
                throw std::runtime_error("client start failed");
        }
    }
    ~Link() { vci.CloseDevice(kType, index); }
};

void ConverterToReceive(benchmark::State& state, bool server) {
    Link link(server ? 1 : 0, server);
    const std::uint64_t frames = static_cast<std::uint64_t>(state.range(0));
    std::vector<VciCanFrame> out(10000);
    for (auto _ : state) {
        std::thread sender([&] { link.converter.Generate(0, frames, 0); });
        std::uint64_t got = 0;
        while (got < frames)
            got += link.vci.Receive(kType, link.index, 0, out.data(), static_cast<std::uint32_t>(out.size()), 1);
        sender.join();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}

void BM_ConverterToReceive_Client(benchmark::State& state) { ConverterToReceive(state, false); }
void BM_ConverterToReceive_Server(benchmark::State& state) { ConverterToReceive(state, true); }

void BM_TransmitToConverter(benchmark::State& state) {
    Link link(2, false);
    const std::uint32_t batch = static_cast<std::uint32_t>(state.range(0));
    std::vector<VciCanFrame> frames(batch);
    for (std::uint32_t i = 0; i < batch; ++i) {
        frames[i].id = i;
        frames[i].extended = 1;
        frames[i].dlc = 8;
    }
    const std::uint64_t per_round = 1000000 / batch * batch;
    std::uint64_t expected = link.converter.ReceivedCount();
    for (auto _ : state) {
        for (std::uint64_t sent = 0; sent < per_round; sent += batch)
            if (link.vci.Transmit(kType, link.index, 0, frames.data(), batch) != batch)
                state.SkipWithError("send failed");
        expected += per_round * 13;
        link.converter.WaitReceived(expected, 60000);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_round));
}

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

void BM_QueueMemory(benchmark::State& state) {
    Link link(3, false);
    std::vector<VciCanFrame> out(100000);
    for (auto _ : state) {
        const long before = ResidentKb();
        link.converter.Generate(0, 1000000, 0);
        while (link.vci.GetReceiveNum(kType, link.index, 0) < 1000000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const long after = ResidentKb();
        state.counters["queued"] = link.vci.GetReceiveNum(kType, link.index, 0);
        state.counters["queue_MB"] = static_cast<double>(after - before) / 1024.0;
        while (link.vci.Receive(kType, link.index, 0, out.data(), static_cast<std::uint32_t>(out.size()), 0) > 0) {}
    }
}

}  // namespace

BENCHMARK(BM_ConverterToReceive_Client)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConverterToReceive_Server)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransmitToConverter)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueueMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
