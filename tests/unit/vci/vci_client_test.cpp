// Client mode through the exported functions, against a listening converter.
#include "vci_fixture.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

namespace vci_test {
namespace {

// Runs the library's TCP client mode end to end: a simulated converter on loopback takes the
// connection, and the tests compare the bytes, decoded frames, queue counts and log text that
// result. Load() has to come first, because the helpers call through the vci pointer it fills and
// its argument decides whether there is a log to count entries in. A converter must be listening
// before the device is pointed at its port. Traffic arrives on its own schedule, so the tests wait
// for a queue count, a log entry or a peer count before they check results.
class VciClient : public VciTest {
protected:
    // Listening on port 0 lets the system pick a free port, which port() then reports. The final
    // wait matters because StartCAN can return before the converter has registered the connection,
    // and later steps address that peer as number 0.
    void StartAgainst(Converter& converter) {
        ASSERT_TRUE(converter.Listen(kLoopback, 0));
        OpenClient(converter.port());
        ASSERT_EQ(vci->StartCAN(kType, kIndex, 0), 1u);
        ASSERT_TRUE(converter.WaitPeers(1, 10000));
    }
    // Builds the "ip:port" form that the library puts in its log entries.
    std::string Peer(const Converter& c) const { return std::string(kLoopback) + ":" + std::to_string(c.port()); }
};

// A wire frame has 13 bytes, so 250 frames go out as 100 + 100 + 50: two sends of 1300 bytes and
// one of 650.
TEST_F(VciClient, TransmitSendsBatchesOfAHundredWireFrames) {
    Load();
    Converter converter;
    StartAgainst(converter);
    std::vector<VciCanFrame> frames;
    Bytes expected;
    for (std::uint32_t i = 0; i < 250; ++i) {
        VciCanFrame f = CanFrame(0x18FF1234 + i);
        f.remote = i % 2;
        f.send_type = 1;      // not sent
        f.timestamp = 99999;  // not sent
        frames.push_back(f);
        // The shift binds before the OR, so even frames get 0x88 and odd ones 0x88 | 0x40 = 0xC8,
        // where bit 6 carries the remote flag.
        Bytes w = WireFrame(0x18FF1234 + i, static_cast<std::uint8_t>(0x88 | (i % 2) << 6));
        expected.insert(expected.end(), w.begin(), w.end());
    }
    EXPECT_EQ(vci->Transmit(kType, kIndex, 0, frames.data(), 250), 250u);
    ASSERT_TRUE(converter.WaitReceived(expected.size(), 10000));
    // Comparing the whole stream also proves the frame order, since each id differs, and that the
    // batches join without gaps.
    EXPECT_EQ(converter.Received(), expected);
    EXPECT_EQ(LogCount("TCP send 1300 bytes ...\n"), 2u);
    EXPECT_EQ(LogCount("TCP send 650 bytes ...\n"), 1u);
    EXPECT_EQ(vci->Transmit(kType, kIndex, 0, frames.data(), 0), 0u);
}

TEST_F(VciClient, ReceiveDecodesFramesSplitAtEveryBoundary) {
    Load(/*log=*/false);
    Converter converter({.split = true, .seed = 7});
    StartAgainst(converter);
    Bytes stream;
    for (std::uint32_t id = 0; id < 2000; ++id) {
        // Only id 0 carries the remote bit, which checks that the flag is decoded from the info
        // byte.
        Bytes w = WireFrame(id, id == 0 ? 0xC8 : 0x88);
        stream.insert(stream.end(), w.begin(), w.end());
    }
    ASSERT_TRUE(converter.Send(0, stream));
    // ReceiveAll() sizes its array from the current count and does not wait, so all 2000 frames
    // must be queued before it runs.
    ASSERT_TRUE(WaitQueued(2000));
    const auto frames = ReceiveAll();
    ASSERT_EQ(frames.size(), 2000u);
    EXPECT_EQ(frames[0].remote, 1);
    for (std::uint32_t id = 0; id < frames.size(); ++id) {
        ASSERT_EQ(frames[id].id, id);
        ASSERT_EQ(frames[id].extended, 1);
        ASSERT_EQ(frames[id].dlc, 8);
        ASSERT_EQ(frames[id].timestamp_valid, 1);
        // The data bytes count up from the id and wrap at 256: for id 250, byte 7 is 257 cut to 1.
        ASSERT_EQ(frames[id].data[7], static_cast<std::uint8_t>(id + 7));
    }
}

TEST_F(VciClient, ReceiveWaitsUntilTheArrayCanBeFilledOrTheTimeIsUp) {
    Load(/*log=*/false);
    Converter converter;
    StartAgainst(converter);
    Bytes three;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        Bytes w = WireFrame(id);
        three.insert(three.end(), w.begin(), w.end());
    }
    ASSERT_TRUE(converter.Send(0, three));
    ASSERT_TRUE(WaitQueued(3));
    VciCanFrame out[10];
    // The fill pattern makes the library's own writes visible: the zero ids checked below can only
    // come from Receive clearing the unused slots.
    std::memset(out, 0xAB, sizeof out);
    EXPECT_EQ(vci->Receive(kType, kIndex, 0, out, 10, 100), 3u);
    EXPECT_EQ(out[2].id, 3u);
    for (int i = 3; i < 10; ++i) EXPECT_EQ(out[i].id, 0u);
    std::memset(out, 0xAB, sizeof out);
    // With an empty queue and no waiting time the array stays untouched, so the id still reads as
    // four 0xAB bytes.
    EXPECT_EQ(vci->Receive(kType, kIndex, 0, out, 10, 0), 0u);
    EXPECT_EQ(out[0].id, 0xABABABABu);
}

TEST_F(VciClient, ReconnectsAfterTheConverterDropsAndWhileItStaysAway) {
    Load();
    Converter converter;
    StartAgainst(converter);
    const std::uint16_t port = converter.port();
    converter.Drop(0);
    ASSERT_TRUE(converter.WaitPeers(1, 10000));  // back at once
    ASSERT_TRUE(converter.Send(0, WireFrame(1)));
    ASSERT_TRUE(WaitQueued(1));

    // Away for a while: an attempt every second, then back on the same port.
    converter.StopListening();
    // Listening has to stop before the drop; in the other order the device could reconnect at once
    // and no attempt would fail.
    converter.Drop(0);
    ASSERT_TRUE(WaitLog("[ERR] Failed to reconnect!\n", 2));
    ASSERT_TRUE(converter.Listen(kLoopback, port));
    ASSERT_TRUE(converter.WaitPeers(1, 10000));
    ASSERT_TRUE(converter.Send(0, WireFrame(2)));
    // Frame 1 is still queued from before the second outage, so the count reaches 2 only if
    // reconnecting keeps the queue.
    ASSERT_TRUE(WaitQueued(2));
    const auto frames = ReceiveAll();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].id, 2u);
    // These are lower bounds because the number of attempts during the outage depends on timing.
    EXPECT_GE(LogCount("TCP reconnect " + Peer(converter) + " ...\n"), 3u);
    EXPECT_GE(LogCount("[ERR] TCP connect failed, err=" + std::to_string(ECONNREFUSED) + "!\n"), 2u);
    EXPECT_GE(LogCount("TCP reconnect done.\n"), 2u);
    // The heartbeat is set once per connection, the first one included: two reconnects give three
    // entries.
    EXPECT_EQ(LogCount("TCP set heartbeat 20s. \n"), LogCount("TCP reconnect done.\n") + 1);
}

TEST_F(VciClient, StartFailsTowardAPortWhereNothingListens) {
    Load();
    const std::uint16_t port = FreePort();
    OpenClient(port);
    EXPECT_EQ(vci->StartCAN(kType, kIndex, 0), 0u);
    EXPECT_EQ(LogCount("TCP connect 127.0.0.1:" + std::to_string(port) + " ...\n"), 1u);
    EXPECT_EQ(LogCount("[ERR] TCP connect failed, err=" + std::to_string(ECONNREFUSED) + "!\n"), 1u);
    // This text is not part of the "failed, err=" entry above, so the two are counted separately.
    EXPECT_EQ(LogCount("[ERR] TCP connect failed!\n"), 1u);
    const VciCanFrame f = CanFrame(1);
    EXPECT_EQ(vci->Transmit(kType, kIndex, 0, &f, 1), 0u);
    EXPECT_EQ(LogCount("[ERR] TCP send failed!\n"), 1u);
    // The failed service stays until the reset.
    EXPECT_EQ(vci->ResetCAN(kType, kIndex, 0), 1u);
    EXPECT_EQ(vci->ResetCAN(kType, kIndex, 0), 0u);
}

TEST_F(VciClient, ResetKeepsQueuedFramesAndRestartReconnects) {
    Load();
    Converter converter;
    StartAgainst(converter);
    ASSERT_TRUE(converter.Send(0, WireFrame(5)));
    ASSERT_TRUE(WaitQueued(1));
    // A restart drops the old connection and makes a new one.
    ASSERT_EQ(vci->StartCAN(kType, kIndex, 0), 1u);
    ASSERT_TRUE(WaitLog("TCP connect done.\n", 2));
    ASSERT_TRUE(converter.WaitPeers(1, 10000));
    // The old and new connections may overlap at the converter, so this waits until exactly one
    // remains.
    ASSERT_TRUE(WaitUntil([&] { return converter.Peers() == 1; }));
    EXPECT_EQ(vci->ResetCAN(kType, kIndex, 0), 1u);
    EXPECT_EQ(vci->ResetCAN(kType, kIndex, 0), 0u);
    EXPECT_TRUE(WaitUntil([&] { return converter.Peers() == 0; }));
    // One receive loop ended with the restart and the other with the reset.
    EXPECT_EQ(LogCount("TCP recv loop exit. \n"), 2u);
    const auto frames = ReceiveAll();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, 5u);
    const VciCanFrame f = CanFrame(1);
    EXPECT_EQ(vci->Transmit(kType, kIndex, 0, &f, 1), 0u);  // no service
}

TEST_F(VciClient, TheMillionAndFirstFrameDropsTheFirst) {
    Load();
    Converter converter;
    StartAgainst(converter);
    ASSERT_TRUE(converter.Generate(0, 1000001, 0));
    // Every byte has been read once the log accounts for all of them.
    const std::uint64_t total = 1000001ull * 13;
    // The queue count cannot serve as the signal here: it reaches 1000000 one frame early and then
    // stays there. The log total of 13000013 bytes covers the last frame too.
    ASSERT_TRUE(WaitUntil([&] { return LoggedReceivedBytes() >= total; }, 60000));
    EXPECT_EQ(LoggedReceivedBytes(), total);
    EXPECT_EQ(vci->GetReceiveNum(kType, kIndex, 0), 1000000u);
    std::vector<VciCanFrame> out(1000000);
    EXPECT_EQ(vci->Receive(kType, kIndex, 0, out.data(), 1000000, 0), 1000000u);
    // Ids run from 0 to 1000000 and the queue holds a million, so the oldest, id 0, makes room for
    // the last.
    EXPECT_EQ(out.front().id, 1u);
    EXPECT_EQ(out.back().id, 1000000u);
}

TEST_F(VciClient, TransmitToAConverterThatStopsReadingReturnsWithinTheBound) {
    Load();
    Converter stalled({.read = false});
    StartAgainst(stalled);
    std::uint32_t last = 100;
    long long slowest_ms = 0;
    const bool returned = ReturnsWithin(
        [&] {
            std::vector<VciCanFrame> batch(100, CanFrame(7));
            // Ends at the first short result. The call limit caps the attempt at 50000 * 1300 =
            // 65000000 bytes, in case the sends never stall.
            for (int calls = 0; calls < 50000 && last == 100; ++calls)
                slowest_ms = std::max(
                    slowest_ms, MillisecondsOf([&] { last = vci->Transmit(kType, kIndex, 0, batch.data(), 100); }));
        },
        60000, [&] { stalled.DropAll(); });
    ASSERT_TRUE(returned) << "VCI_Transmit stuck on a converter that does not read";
    EXPECT_LT(last, 100u) << "the converter never stopped taking frames";
    EXPECT_LT(slowest_ms, 10000) << "one VCI_Transmit waited far longer than the send bound";
    EXPECT_EQ(LogCount("[ERR] TCP send to " + Peer(stalled) + " timed out after 1000 ms, connection dropped!\n"), 1u);
    // The connection that was cut short is given up; a new one takes its place.
    ASSERT_TRUE(WaitLog("TCP reconnect done.\n"));
    EXPECT_TRUE(
        ReturnsWithin([&] { EXPECT_EQ(vci->CloseDevice(kType, kIndex), 1u); }, 10000, [&] { stalled.DropAll(); }));
}

TEST_F(VciClient, TheReceiveTimeStartsAtTheFirstDecodedFrame) {
    Load();
    Converter converter;
    StartAgainst(converter);
    const Bytes w = WireFrame(1);
    ASSERT_TRUE(converter.Send(0, {w.data(), 5}));
    // Waiting here keeps the two pieces in separate reads; sent back to back, they could arrive as
    // one complete frame.
    ASSERT_TRUE(WaitLog("TCP recv 5 bytes\n"));
    // Time passes between the chunk that completes no frame and the one that does.
    const long long gap_ms = MillisecondsOf([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    ASSERT_TRUE(converter.Send(0, {w.data() + 5, 8}));
    ASSERT_TRUE(WaitQueued(1));
    const auto frames = ReceiveAll();
    ASSERT_EQ(frames.size(), 1u);
    // Counting from the first chunk, the frame would be at least the gap late.
    EXPECT_LT(frames[0].timestamp, gap_ms * 10);
    // The first decoded frame is itself the origin of time. The factor of 10 above reflects ticks
    // of a tenth of a millisecond: a 300 ms gap would show as 3000.
    EXPECT_EQ(frames[0].timestamp, 0u);
}

}  // namespace
}  // namespace vci_test
