// Server mode through the exported functions, with converters connecting to it.
#include "can_wire_frame.hpp"
#include "vci_fixture.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

namespace vci_test {
namespace {

// Fixture for the server tests: it starts a channel in server mode and looks up the converters
// connected to it. Tests match what the library lists and logs about a client against the
// converter's own local port, which is the port the server sees.
class VciServer : public VciTest {
protected:
    // OpenServer gets the port before StartCAN begins to listen. EXPECT is used because ASSERT
    // only compiles in functions returning void, so a failed start is reported and the test goes
    // on.
    std::uint16_t StartServer() {
        const std::uint16_t port = FreePort();
        OpenServer(port);
        EXPECT_EQ(vci->StartCAN(kType, kIndex, 0), 1u);
        return port;
    }
    // After a drop PeerLocalPort gives 0, so a test that needs this name later has to take it
    // beforehand.
    std::string PeerOf(Converter& c, std::size_t peer = 0) {
        return std::string(kLoopback) + ":" + std::to_string(c.PeerLocalPort(peer));
    }
    VciClientInfo Info(std::int32_t index, std::uint32_t expect = 1) {
        VciClientInfo info{};
        // The 0x5A fill keeps a field the library leaves unwritten from passing for a zero, which
        // the handle_high check relies on. The index is set afterwards, or the fill would
        // overwrite it.
        std::memset(&info, 0x5A, sizeof info);
        info.index = index;
        EXPECT_EQ(vci->GetReference(kType, kIndex, 0, VCI_REF_CLIENT_INFO, &info), expect) << index;
        return info;
    }
};

TEST_F(VciServer, TwoConvertersAreListedSentToAndReadApart) {
    Load();
    const std::uint16_t port = StartServer();
    EXPECT_EQ(LogCount("Tcp server 0.0.0.0:" + std::to_string(port) + " started.\n"), 1u);
    Converter a, b;
    ASSERT_TRUE(a.Connect(kLoopback, port));
    // Waiting for a's log line before b connects fixes the order of the list: a is index 0, b is
    // index 1.
    ASSERT_TRUE(WaitLog("Client " + PeerOf(a) + " connected.\n"));
    ASSERT_TRUE(b.Connect(kLoopback, port));
    ASSERT_TRUE(WaitLog("Client " + PeerOf(b) + " connected.\n"));
    EXPECT_EQ(GetU32(VCI_REF_CLIENT_COUNT), 2u);

    const VciClientInfo first = Info(0), second = Info(1);
    EXPECT_EQ(first.port, a.PeerLocalPort(0));
    EXPECT_EQ(second.port, b.PeerLocalPort(0));
    EXPECT_STREQ(first.ip, kLoopback);
    EXPECT_EQ(first.handle_high, 0u);
    EXPECT_NE(first.handle, second.handle);
    Info(2, 0);  // index equal to the count
    Info(-1, 0);

    // Half frames from both, interleaved: each completed with its own bytes.
    const Bytes fa = WireFrame(0xA), fb = WireFrame(0xB);
    // a's 13 bytes are cut 5 + 8 and b's 9 + 4. If both connections shared one buffer, the first 5
    // and 9 bytes would already make 14, enough for a false frame mixed from the two.
    ASSERT_TRUE(a.Send(0, {fa.data(), 5}));
    ASSERT_TRUE(WaitLog("TCP recv 5 bytes from " + PeerOf(a) + ".\n"));
    ASSERT_TRUE(b.Send(0, {fb.data(), 9}));
    ASSERT_TRUE(WaitLog("TCP recv 9 bytes from " + PeerOf(b) + ".\n"));
    ASSERT_TRUE(a.Send(0, {fa.data() + 5, 8}));
    // Seeing a's frame queued before b sends its tail makes the receive order certain, so
    // frames[0] must be 0xA.
    ASSERT_TRUE(WaitQueued(1));
    ASSERT_TRUE(b.Send(0, {fb.data() + 9, 4}));
    ASSERT_TRUE(WaitQueued(2));
    const auto frames = ReceiveAll();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].id, 0xAu);
    EXPECT_EQ(frames[1].id, 0xBu);

    const VciCanFrame out = CanFrame(0x123);
    EXPECT_EQ(vci->Transmit(kType, kIndex, 0, &out, 1), 1u);
    EXPECT_EQ(LogCount("TCP send 13 bytes to 2 clients ...\n"), 1u);
    ASSERT_TRUE(a.WaitReceived(13, 10000));
    ASSERT_TRUE(b.WaitReceived(13, 10000));
    EXPECT_EQ(a.Received(), WireFrame(0x123));
    EXPECT_EQ(b.Received(), WireFrame(0x123));

    // A converter that leaves is dropped from the list.
    const std::string gone = PeerOf(a);
    a.DropAll();
    ASSERT_TRUE(WaitLog(gone + " disconnected.\n"));
    EXPECT_EQ(GetU32(VCI_REF_CLIENT_COUNT), 1u);
    EXPECT_EQ(Info(0).port, b.PeerLocalPort(0));
}

TEST_F(VciServer, RemovingAClientByItsHandle) {
    Load();
    const std::uint16_t port = StartServer();
    Converter a, b;
    ASSERT_TRUE(a.Connect(kLoopback, port));
    ASSERT_TRUE(b.Connect(kLoopback, port));
    // The connects are not waited for one by one, so the test does not assume which converter is
    // index 0. The check after the removal therefore adds the peers of both.
    ASSERT_TRUE(WaitUntil([&] { return GetU32(VCI_REF_CLIENT_COUNT) == 2; }));
    VciClientInfo first = Info(0);
    const std::string peer = std::string(first.ip) + ":" + std::to_string(first.port);
    EXPECT_EQ(vci->SetReference(kType, kIndex, 0, VCI_REF_REMOVE_CLIENT, &first), 1u);
    EXPECT_EQ(LogCount("Remove client " + peer + ".\n"), 1u);
    EXPECT_EQ(GetU32(VCI_REF_CLIENT_COUNT), 1u);
    EXPECT_TRUE(WaitUntil([&] { return a.Peers() + b.Peers() == 1; }));
    EXPECT_EQ(vci->SetReference(kType, kIndex, 0, VCI_REF_REMOVE_CLIENT, &first), 0u);  // gone already
    // Only in server mode.
    ASSERT_TRUE(SetU32(VCI_REF_WORK_MODE, VCI_WORK_MODE_CLIENT));
    VciClientInfo second = Info(0);
    EXPECT_EQ(vci->SetReference(kType, kIndex, 0, VCI_REF_REMOVE_CLIENT, &second), 0u);
}

TEST_F(VciServer, AServerWithoutClientsSendsNothing) {
    Load();
    StartServer();
    // Comparing the whole log before and after shows that the refused Transmit writes no line at
    // all.
    const std::string before = Log();
    const VciCanFrame f = CanFrame(1);
    EXPECT_EQ(vci->Transmit(kType, kIndex, 0, &f, 1), 0u);
    EXPECT_EQ(Log(), before);
}

TEST_F(VciServer, APortInUseFailsTheStart) {
    Load();
    const std::uint16_t port = StartServer();
    // A second device, index 1, is given the port the first one still listens on. Its start fails,
    // yet ResetCAN on it is expected to return 1.
    OpenServer(port, 1);
    EXPECT_EQ(vci->StartCAN(kType, 1, 0), 0u);
    EXPECT_EQ(LogCount("[ERR] Socket bind failed, err=" + std::to_string(EADDRINUSE) + "!\n"), 1u);
    EXPECT_EQ(vci->ResetCAN(kType, 1, 0), 1u);
}

TEST_F(VciServer, EveryOneOfSeventyConvertersIsRead) {
    Load(/*log=*/false);
    const std::uint16_t port = StartServer();
    constexpr std::uint32_t kConverters = 70;
    Converter converters;
    for (std::uint32_t i = 0; i < kConverters; ++i) ASSERT_TRUE(converters.Connect(kLoopback, port));
    ASSERT_TRUE(WaitUntil([&] { return GetU32(VCI_REF_CLIENT_COUNT) == kConverters; }));
    for (std::uint32_t i = 0; i < kConverters; ++i) ASSERT_TRUE(converters.Send(i, WireFrame(i)));
    ASSERT_TRUE(WaitQueued(kConverters));
    std::vector<bool> seen(kConverters);
    // Connection i sent identifier i, so each identifier marks one connection as read; at() throws
    // on an identifier above 69 instead of writing past the vector.
    for (const VciCanFrame& f : ReceiveAll()) seen.at(f.id) = true;
    for (std::uint32_t i = 0; i < kConverters; ++i) EXPECT_TRUE(seen[i]) << "converter " << i;
}

TEST_F(VciServer, RestartDropsTheConvertersAndListensAgain) {
    Load();
    const std::uint16_t port = StartServer();
    Converter a;
    ASSERT_TRUE(a.Connect(kLoopback, port));
    ASSERT_TRUE(WaitUntil([&] { return GetU32(VCI_REF_CLIENT_COUNT) == 1; }));
    // Starting a running channel again closes the accepted connections and opens the same port
    // anew. The converter learns of the close on its own I/O thread, so the test waits for it.
    ASSERT_EQ(vci->StartCAN(kType, kIndex, 0), 1u);
    EXPECT_TRUE(WaitUntil([&] { return a.Peers() == 0; }));
    EXPECT_EQ(GetU32(VCI_REF_CLIENT_COUNT), 0u);
    ASSERT_TRUE(a.Connect(kLoopback, port));
    EXPECT_TRUE(WaitUntil([&] { return GetU32(VCI_REF_CLIENT_COUNT) == 1; }));
    EXPECT_EQ(vci->ResetCAN(kType, kIndex, 0), 1u);
    EXPECT_EQ(GetU32(VCI_REF_CLIENT_COUNT), 0u);
}

TEST_F(VciServer, GarbageAndHalfFramesFromManyConvertersStayBounded) {
    Load(/*log=*/false);
    const std::uint16_t port = StartServer();
    Converter noisy({.split = true, .seed = 3});
    // 13007 bytes are 1000 whole frames and 7 bytes over. The sequence below starts from a
    // constant and wraps in 32 bits, so each run sends the same bytes.
    Bytes garbage(13 * 1000 + 7);
    std::uint32_t x = 12345;
    for (auto& b : garbage) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(noisy.Connect(kLoopback, port));
    ASSERT_TRUE(WaitUntil([&] { return GetU32(VCI_REF_CLIENT_COUNT) == 20; }));
    for (std::size_t i = 0; i < 20; ++i) ASSERT_TRUE(noisy.Send(i, garbage));
    ASSERT_TRUE(WaitQueued(20 * 1000));
    noisy.DropAll();  // each leaves 7 bytes of a frame behind
    ASSERT_TRUE(WaitUntil([&] { return GetU32(VCI_REF_CLIENT_COUNT) == 0; }));
    // The tails make 20 * 7 = 140 bytes, which would give 10 more frames if they were joined
    // across connections; the count must stay at exactly 20000.
    EXPECT_EQ(vci->GetReceiveNum(kType, kIndex, 0), 20u * 1000);
}

TEST_F(VciServer, AConverterThatStopsReadingIsDroppedAndHoldsNoOneElse) {
    Load();
    const std::uint16_t port = StartServer();
    // With read off, this converter's I/O thread never polls its connections, so the socket
    // buffers fill until the library can send it nothing more.
    Converter stalled({.read = false});
    Converter b;
    ASSERT_TRUE(stalled.Connect(kLoopback, port));
    ASSERT_TRUE(WaitUntil([&] { return GetU32(VCI_REF_CLIENT_COUNT) == 1; }));
    ASSERT_TRUE(b.Connect(kLoopback, port));
    ASSERT_TRUE(WaitUntil([&] { return GetU32(VCI_REF_CLIENT_COUNT) == 2; }));
    const std::string stalled_peer = PeerOf(stalled), b_peer = PeerOf(b);
    // Accepted converters get the same keep-alive as the client's connection.
    EXPECT_EQ(LogCount("TCP set heartbeat 20s. \n"), 2u);

    // B sends frames to the host the whole time, while the host sends to both
    // until the stalled converter has been dropped and B has sent everything.
    constexpr std::uint32_t kFromB = 6000;
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        EXPECT_TRUE(b.Generate(0, kFromB, 2000, 0x100000));
        feeding = false;
    });
    std::uint32_t handed = 0;
    long long slowest_ms = 0;
    const bool returned = ReturnsWithin(
        [&] {
            VciCanFrame batch[100];
            // The limit of 50000 calls, 5 million frames, ends the loop if the drop never comes.
            // Identifiers run on from handed, so B must get 0, 1, 2 and so on without a gap.
            for (std::uint32_t calls = 0; calls < 50000; ++calls) {
                if (!feeding && GetU32(VCI_REF_CLIENT_COUNT) == 1) break;
                for (std::uint32_t i = 0; i < 100; ++i) batch[i] = CanFrame(handed + i);
                std::uint32_t n = 0;
                slowest_ms =
                    std::max(slowest_ms, MillisecondsOf([&] { n = vci->Transmit(kType, kIndex, 0, batch, 100); }));
                // Even the call during which the stalled converter is dropped has to report all
                // 100 frames. A failed ASSERT here leaves the lambda, not the test.
                ASSERT_EQ(n, 100u) << "after " << handed << " frames";
                handed += n;
            }
        },
        60000, [&] { stalled.DropAll(); });
    // The join comes before the next ASSERT, because leaving the test with a joinable thread would
    // end the process through std::terminate.
    feeder.join();
    ASSERT_TRUE(returned) << "VCI_Transmit stuck behind a converter that does not read";
    EXPECT_LT(slowest_ms, 10000) << "one VCI_Transmit waited far longer than the send bound";
    EXPECT_EQ(LogCount("[ERR] TCP send to " + stalled_peer + " timed out after 1000 ms, client dropped!\n"), 1u);
    EXPECT_EQ(LogCount("TCP send to " + b_peer), 0u);
    ASSERT_EQ(GetU32(VCI_REF_CLIENT_COUNT), 1u);
    EXPECT_EQ(Info(0).port, b.PeerLocalPort(0));

    // B lost nothing in either direction.
    ASSERT_TRUE(b.WaitReceived(std::uint64_t{handed} * 13, 30000));
    const Bytes got = b.Received();
    ASSERT_EQ(got.size(), std::uint64_t{handed} * 13);
    // Each frame is compared at offset id * 13, so a lost, repeated or swapped frame shows up at
    // the first identifier out of place.
    for (std::uint32_t id = 0; id < handed; ++id) {
        std::uint8_t wire[13];
        varlo::EncodeWireFrame(CanFrame(id), wire);
        ASSERT_EQ(std::memcmp(got.data() + std::size_t{id} * 13, wire, 13), 0) << "frame " << id;
    }
    ASSERT_TRUE(WaitQueued(kFromB));
    const auto frames = ReceiveAll();
    ASSERT_EQ(frames.size(), kFromB);
    for (std::uint32_t i = 0; i < kFromB; ++i) ASSERT_EQ(frames[i].id, 0x100000 + i);

    EXPECT_TRUE(
        ReturnsWithin([&] { EXPECT_EQ(vci->CloseDevice(kType, kIndex), 1u); }, 10000, [&] { stalled.DropAll(); }));
}

}  // namespace
}  // namespace vci_test
