// What ends with a connection, and what several host threads may do at once:
// partial frames across reconnects, and stopping a device while another
// thread sends on it, in client and in server mode.
#include "vci_fixture.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace vci_test {
namespace {

enum class Mode { client, server };

class VciConnection : public VciTest {
protected:
    // The device in `mode`, started, with `converter` connected to it once.
    void StartWith(Mode mode, Converter& converter, std::uint16_t converter_port = 0) {
        if (mode == Mode::client) {
            ASSERT_TRUE(converter.Listen(kLoopback, 0));
            OpenClient(converter.port());
            ASSERT_EQ(vci->StartCAN(kType, kIndex, 0), 1u);
            ASSERT_TRUE(converter.WaitPeers(1, 10000));
        } else {
            server_port_ = FreePort();
            OpenServer(server_port_);
            ASSERT_EQ(vci->StartCAN(kType, kIndex, 0), 1u);
            ASSERT_TRUE(converter.Connect(kLoopback, server_port_, converter_port));
            ASSERT_TRUE(WaitUntil([&] { return GetU32(VCI_REF_CLIENT_COUNT) == 1; }));
        }
    }
    std::uint16_t server_port_ = 0;
};

struct ModeCase {
    const char* name;
    Mode mode;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class PartialFrameTest : public VciConnection, public ::testing::WithParamInterface<ModeCase> {};

// A converter drops in the middle of a frame and comes back (in server mode
// from the same address and port): the new connection starts clean.
TEST_P(PartialFrameTest, EndsWithItsConnection) {
    Load();
    const Mode mode = GetParam().mode;
    Converter converter;
    const std::uint16_t converter_port = mode == Mode::server ? FreePort() : 0;
    StartWith(mode, converter, converter_port);
    const std::string peer =
        std::string(kLoopback) + ":" + std::to_string(mode == Mode::client ? converter.port() : converter_port);

    const Bytes half = WireFrame(0xEEEE);
    ASSERT_TRUE(converter.Send(0, {half.data(), 5}));
    ASSERT_TRUE(WaitLog(mode == Mode::client ? "TCP recv 5 bytes\n" : "TCP recv 5 bytes from " + peer + ".\n"));
    if (mode == Mode::client) {
        converter.Drop(0);
        ASSERT_TRUE(converter.WaitPeers(1, 10000));  // the library reconnects
    } else {
        converter.Drop(0, /*reset=*/true);  // frees the address and port at once
        ASSERT_TRUE(WaitUntil([&] { return GetU32(VCI_REF_CLIENT_COUNT) == 0; }));
        ASSERT_TRUE(converter.Connect(kLoopback, server_port_, converter_port));
        ASSERT_TRUE(WaitLog("Client " + peer + " connected.\n", 2));
    }
    Bytes ten;
    for (std::uint32_t id = 1; id <= 10; ++id) {
        const Bytes w = WireFrame(id);
        ten.insert(ten.end(), w.begin(), w.end());
    }
    ASSERT_TRUE(converter.Send(0, ten));
    ASSERT_TRUE(WaitLog(mode == Mode::client ? "TCP recv 130 bytes\n" : "TCP recv 130 bytes from " + peer + ".\n"));
    ASSERT_TRUE(WaitQueued(10));
    const auto frames = ReceiveAll();
    ASSERT_EQ(frames.size(), 10u);
    for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(frames[i].id, i + 1) << "frame " << i;
    // Nothing of the old connection is left to complete.
    const Bytes one = WireFrame(11);
    ASSERT_TRUE(converter.Send(0, one));
    ASSERT_TRUE(WaitQueued(1));
    const auto last = ReceiveAll();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].id, 11u);
}

INSTANTIATE_TEST_SUITE_P(Vci, PartialFrameTest,
                         ::testing::Values(ModeCase{"client", Mode::client}, ModeCase{"server", Mode::server}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Action { close, reset, restart };

struct StopCase {
    const char* name;
    Mode mode;
    Action action;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopWhileSendingTest : public VciConnection, public ::testing::WithParamInterface<StopCase> {};

// A host thread keeps sending to a converter that does not read (so sends
// stall); another thread closes, resets or restarts the device meanwhile,
// which is the host's natural way out of a stalled send. Neither thread may
// get stuck, and nothing the sender still uses may be freed under it (run
// under ASan and TSan).
TEST_P(StopWhileSendingTest, LeavesTheSenderNothingFreed) {
    Load(/*log=*/false);  // the log's lock would order the threads for TSan
    Converter stalled({.read = false});
    StartWith(GetParam().mode, stalled);
    std::atomic<bool> stop{false};
    // When the call in progress began (ms of the steady clock), or -1 between calls.
    std::atomic<long long> call_began{-1};
    const auto now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    std::thread sender([&] {
        std::vector<VciCanFrame> batch(300, CanFrame(3));
        while (!stop) {
            call_began = now_ms();
            vci->Transmit(kType, kIndex, 0, batch.data(), static_cast<std::uint32_t>(batch.size()));
            call_began = -1;
        }
    });
    const auto unblock = [&] {
        stop = true;
        stalled.StopListening();
        stalled.DropAll();
    };
    // Acts while a send has been waiting for the converter for a while.
    const bool waited = WaitUntil(
        [&] {
            const long long began = call_began;
            return began >= 0 && now_ms() - began >= 50;
        },
        30000);
    std::uint32_t result = 0;
    const bool returned = ReturnsWithin(
        [&] {
            switch (GetParam().action) {
                case Action::close: result = vci->CloseDevice(kType, kIndex); break;
                case Action::reset: result = vci->ResetCAN(kType, kIndex, 0); break;
                case Action::restart: result = vci->StartCAN(kType, kIndex, 0); break;
            }
        },
        30000, unblock);
    stop = true;
    const bool sender_returned = ReturnsWithin([&] { sender.join(); }, 30000, unblock);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(returned) << "the device could not be stopped during a stalled send";
    EXPECT_TRUE(sender_returned) << "the sender stayed stuck after the device was stopped";
    EXPECT_EQ(result, 1u);
}

INSTANTIATE_TEST_SUITE_P(Vci, StopWhileSendingTest,
                         ::testing::Values(StopCase{"client_close", Mode::client, Action::close},
                                           StopCase{"client_reset", Mode::client, Action::reset},
                                           StopCase{"client_restart", Mode::client, Action::restart},
                                           StopCase{"server_close", Mode::server, Action::close},
                                           StopCase{"server_reset", Mode::server, Action::reset},
                                           StopCase{"server_restart", Mode::server, Action::restart}),
                         [](const auto& info) { return std::string(info.param.name); });

// Devices opened and closed on one thread while another thread uses a device
// that sorts after them (so that its look-up meets the registry's changes).
TEST_F(VciConnection, OpeningAndClosingDevicesLeavesOthersInUseAlone) {
    Load(/*log=*/false);
    constexpr std::uint32_t kInUse = 3;
    ASSERT_EQ(vci->OpenDevice(kType, kInUse, 0), 1u);
    ASSERT_TRUE(SetU32(VCI_REF_DEST_PORT, 4242, kInUse));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<std::uint64_t> uses{0};
    std::thread user([&] {
        std::uint32_t port = 0;
        while (!stop) {
            if (vci->GetReference(kType, kInUse, 0, VCI_REF_DEST_PORT, &port) != 1 || port != 4242) ++wrong;
            if (vci->GetReceiveNum(kType, kInUse, 0) != 0) ++wrong;
            uses.fetch_add(1, std::memory_order_relaxed);
        }
    });
    EXPECT_TRUE(WaitUntil([&] { return uses.load(std::memory_order_relaxed) >= 100; }));  // both really at work
    for (std::uint32_t round = 0; round < 20000; ++round) {
        const std::uint32_t index = round % 3;
        EXPECT_EQ(vci->OpenDevice(kType, index, 0), 1u);
        EXPECT_EQ(vci->CloseDevice(kType, index), 1u);
    }
    stop = true;
    user.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace vci_test
