// A fresh library per test in a fresh working directory (with or without its
// log file), plus waiting helpers and the converter simulator.
#pragma once

#include "converter.hpp"
#include "vci_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vci_test {

using varlo::sim::Bytes;
using varlo::sim::Converter;

inline constexpr std::uint32_t kType = 4;
inline constexpr std::uint32_t kIndex = 0;
inline constexpr const char* kLoopback = "127.0.0.1";

// Polls `done` until it holds or ten seconds pass (a safety net, not a timing check).
inline bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs `body` on a thread of its own and waits for it up to `limit_ms` (a
// bound that proves "not stuck", not a timing check). When it is stuck,
// `unblock` is called so that the thread can be joined, and the result is false.
inline bool ReturnsWithin(const std::function<void()>& body, int limit_ms, const std::function<void()>& unblock) {
    std::atomic<bool> done{false};
    std::thread runner([&] {
        body();
        done = true;
    });
    const bool in_time = WaitUntil([&] { return done.load(); }, limit_ms);
    if (!in_time) unblock();
    runner.join();
    return in_time;
}

// Milliseconds a call took.
template <class F>
long long MillisecondsOf(F&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

inline Bytes WireFrame(std::uint32_t id, std::uint8_t info = 0x88) {
    Bytes b(13);
    varlo::sim::MakeWireFrame(id, b.data());
    b[0] = info;
    return b;
}

inline VciCanFrame CanFrame(std::uint32_t id, std::uint8_t dlc = 8) {
    VciCanFrame f{};
    f.id = id;
    f.extended = 1;
    f.dlc = dlc;
    for (int i = 0; i < 8; ++i) f.data[i] = static_cast<std::uint8_t>(id + i);
    return f;
}

class VciTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = std::filesystem::current_path();
        char pattern[] = "/tmp/vci_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        if (vci) {
            for (std::uint32_t index = 0; index < 4; ++index) vci->CloseDevice(kType, index);
            vci.reset();
        }
        std::filesystem::current_path(old_cwd_);
        std::filesystem::remove_all(dir_);
    }

    // Loads the library; with `log` an empty Varlo.log makes it write its log.
    void Load(bool log = true) {
        if (log) std::ofstream(dir_ / "Varlo.log").flush();
        vci = std::make_unique<VciHost>(VARLO_TCP_LIBRARY);
    }

    std::string Log() const {
        std::ifstream in(dir_ / "Varlo.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::size_t LogCount(const std::string& text) const {
        const std::string log = Log();
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    // Sum of the byte counts of the client's "TCP recv N bytes" entries.
    std::uint64_t LoggedReceivedBytes() const {
        const std::string log = Log();
        const std::string marker = "] TCP recv ";
        std::uint64_t sum = 0;
        for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
            sum += std::strtoull(log.c_str() + at + marker.size(), nullptr, 10);
        return sum;
    }
    bool WaitLog(const std::string& text, std::size_t times = 1) {
        return WaitUntil([&] { return LogCount(text) >= times; });
    }

    bool SetU32(std::uint32_t ref, std::uint32_t value, std::uint32_t index = kIndex) {
        return vci->SetReference(kType, index, 0, ref, &value) == 1;
    }
    std::uint32_t GetU32(std::uint32_t ref, std::uint32_t index = kIndex) {
        std::uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(vci->GetReference(kType, index, 0, ref, &value), 1u) << "reference " << ref;
        return value;
    }
    void OpenClient(std::uint16_t port, const char* ip = kLoopback, std::uint32_t index = kIndex) {
        ASSERT_EQ(vci->OpenDevice(kType, index, 0), 1u);
        ASSERT_EQ(vci->SetReference(kType, index, 0, VCI_REF_DEST_IP, const_cast<char*>(ip)), 1u);
        ASSERT_TRUE(SetU32(VCI_REF_DEST_PORT, port, index));
        ASSERT_TRUE(SetU32(VCI_REF_WORK_MODE, VCI_WORK_MODE_CLIENT, index));
    }
    void OpenServer(std::uint16_t port, std::uint32_t index = kIndex) {
        ASSERT_EQ(vci->OpenDevice(kType, index, 0), 1u);
        ASSERT_TRUE(SetU32(VCI_REF_LOCAL_PORT, port, index));
        ASSERT_TRUE(SetU32(VCI_REF_WORK_MODE, VCI_WORK_MODE_SERVER, index));
    }
    bool WaitQueued(std::uint32_t n, std::uint32_t index = kIndex) {
        return WaitUntil([&] { return vci->GetReceiveNum(kType, index, 0) >= n; });
    }
    std::vector<VciCanFrame> ReceiveAll(std::uint32_t index = kIndex) {
        std::vector<VciCanFrame> out(vci->GetReceiveNum(kType, index, 0) + 1);
        out.resize(vci->Receive(kType, index, 0, out.data(), static_cast<std::uint32_t>(out.size()), 0));
        return out;
    }

    // A port that was free a moment ago.
    static std::uint16_t FreePort() {
        Converter probe;
        EXPECT_TRUE(probe.Listen(kLoopback, 0));
        const std::uint16_t port = probe.port();
        return port;
    }

    std::filesystem::path dir_;
    std::filesystem::path old_cwd_;
    std::unique_ptr<VciHost> vci;
};

}  // namespace vci_test
