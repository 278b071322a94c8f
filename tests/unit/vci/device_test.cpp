// The device's frame codec, per-peer reassembly and receive queue, driven
// directly without sockets.
#include "device.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using varlo::Device;
using Bytes = std::vector<std::uint8_t>;

// Builds 13-byte wire frames, hands them to a Device in chosen pieces under a peer name, and
// checks what comes out. A frame is one info byte, a four-byte identifier with the high byte
// first, and eight data bytes, here 0xA0 to 0xA7. Whole frames from all peers enter one queue in
// the order they are completed, while an unfinished tail waits under its own peer. Tests watch the
// tails through pending() and the queue through ReceiveCount() and Receive(), which also removes
// what it delivers.
Bytes Wire(std::uint32_t id, std::uint8_t info = 0x88) {
    Bytes b(13);
    b[0] = info;
    b[1] = static_cast<std::uint8_t>(id >> 24);
    b[2] = static_cast<std::uint8_t>(id >> 16);
    b[3] = static_cast<std::uint8_t>(id >> 8);
    b[4] = static_cast<std::uint8_t>(id);
    for (int i = 0; i < 8; ++i) b[5 + i] = static_cast<std::uint8_t>(0xA0 + i);
    return b;
}

// Nothing separates the parts, so frame n, counted from 0, starts at byte 13 * n and a test can
// cut the stream anywhere.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct DeviceTest : ::testing::Test {
    Device device{4, 0};
    // There is no bounds check: from + n must not exceed the size of the bytes.
    void Feed(const char* peer, const Bytes& bytes, std::size_t from, std::size_t n) {
        device.OnReceive(peer, bytes.data() + from, static_cast<std::uint32_t>(n));
    }
    std::vector<VciCanFrame> Drain() {
        // The extra record keeps the array non-empty when nothing is queued; the resize below then
        // cuts it to the number delivered.
        std::vector<VciCanFrame> out(device.ReceiveCount() + 1);
        out.resize(device.Receive(out.data(), static_cast<std::uint32_t>(out.size()), 0));
        return out;
    }
};

TEST(WireFrame, DecodesFlagsAndBigEndianIdentifier) {
    // 0xC8 is 1100 1000 in binary: bit 7 is the extended flag, bit 6 the remote flag, and the low
    // four bits give length 8.
    const Bytes b = Wire(0x123, 0xC8);
    const VciCanFrame f = varlo::DecodeWireFrame(b.data(), 7);
    EXPECT_EQ(f.extended, 1);
    EXPECT_EQ(f.remote, 1);
    EXPECT_EQ(f.dlc, 8);
    EXPECT_EQ(f.id, 291u);
    EXPECT_EQ(f.timestamp, 7u);
    EXPECT_EQ(f.timestamp_valid, 1);
    EXPECT_EQ(f.send_type, 0);
    EXPECT_EQ(std::memcmp(f.data, b.data() + 5, 8), 0);
    // The length code is not limited to 8.
    EXPECT_EQ(varlo::DecodeWireFrame(Wire(1, 0x0F).data(), 0).dlc, 15);
}

TEST(WireFrame, EncodesOnlyTheLowBitsOfTheFlags) {
    VciCanFrame f{};
    f.id = 0x18FF1234;
    f.extended = 0xFF;  // bit 0 only
    f.remote = 0xFE;
    f.dlc = 0xF8;  // low 4 bits only
    for (int i = 0; i < 8; ++i) f.data[i] = static_cast<std::uint8_t>(i + 1);
    std::uint8_t out[13];
    varlo::EncodeWireFrame(f, out);
    // The first byte is 0x80 from bit 0 of extended, nothing from remote because bit 0 of 0xFE is
    // clear, and 0xF8 & 0x0F = 8.
    const Bytes expected{0x88, 0x18, 0xFF, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Bytes(out, out + 13), expected);
}

// The three vectors run in parallel and need equal lengths; the chunks may add up to at most 39
// bytes, the three frames of the test's stream.
struct Chunking {
    const char* name;
    std::vector<std::size_t> chunks;           // sizes, fed in order from one peer
    std::vector<std::uint32_t> queued_after;   // ReceiveCount after each chunk
    std::vector<std::uint32_t> pending_after;  // pending bytes of the peer after each chunk
};

// GoogleTest finds this by its name and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const Chunking& c, std::ostream* os) { *os << c.name; }

class ChunkingTest : public DeviceTest, public ::testing::WithParamInterface<Chunking> {};

// For chunks 10, 10, 6: ten bytes complete nothing; twenty give one frame and leave 7; 7 + 6 = 13
// complete the second and leave nothing.
TEST_P(ChunkingTest, QueuesWholeFramesAndKeepsTheTail) {
    const Bytes stream = Concat({Wire(1), Wire(2), Wire(3)});
    std::size_t at = 0;
    for (std::size_t i = 0; i < GetParam().chunks.size(); ++i) {
        Feed("10.0.0.1:5000", stream, at, GetParam().chunks[i]);
        at += GetParam().chunks[i];
        EXPECT_EQ(device.ReceiveCount(), GetParam().queued_after[i]) << "after chunk " << i;
        const auto pending = device.pending();
        // A peer without an entry counts as a tail of 0 bytes.
        const std::uint32_t tail = pending.empty() ? 0 : pending.front().count;
        EXPECT_EQ(tail, GetParam().pending_after[i]) << "after chunk " << i;
        EXPECT_LE(pending.size(), 1u);
    }
    std::uint32_t id = 1;
    for (const VciCanFrame& f : Drain()) EXPECT_EQ(f.id, id++);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Device, ChunkingTest,
                         ::testing::Values(Chunking{"two_frames_in_one_chunk", {26}, {2}, {0}},
                                           Chunking{"five_then_eight", {5, 8}, {0, 1}, {5, 0}},
                                           Chunking{"ten_ten_six", {10, 10, 6}, {0, 1, 2}, {10, 7, 0}},
                                           Chunking{"byte_by_byte",
                                                    std::vector<std::size_t>(13, 1),
                                                    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                                    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0}},
                                           Chunking{"one_and_a_half_then_rest", {20, 19}, {1, 3}, {7, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, InterleavedPeersAreCompletedWithTheirOwnBytes) {
    const Bytes a = Wire(0xA), b = Wire(0xB);
    Feed("127.0.0.1:1001", a, 0, 4);
    Feed("127.0.0.1:1002", b, 0, 9);
    // Each peer now holds 9 bytes; a shared buffer would have reached 18 and produced a frame
    // mixed from both.
    Feed("127.0.0.1:1001", a, 4, 5);
    EXPECT_EQ(device.pending().size(), 2u);
    Feed("127.0.0.1:1002", b, 9, 4);
    Feed("127.0.0.1:1001", a, 9, 4);
    EXPECT_TRUE(device.pending().empty());
    const auto frames = Drain();
    ASSERT_EQ(frames.size(), 2u);
    // B received its last bytes first, so it is queued first although A started earlier.
    EXPECT_EQ(frames[0].id, 0xBu);
    EXPECT_EQ(frames[1].id, 0xAu);
}

TEST_F(DeviceTest, AClosedConnectionTakesOnlyItsOwnUnfinishedFrame) {
    const Bytes a = Wire(0xA), b = Wire(0xB);
    Feed("127.0.0.1:1001", a, 0, 5);
    Feed("127.0.0.1:1002", b, 0, 9);
    device.OnConnectionClosed("127.0.0.1:1001");
    ASSERT_EQ(device.pending().size(), 1u);
    EXPECT_STREQ(device.pending().front().peer, "127.0.0.1:1002");
    // A new connection from the same address and port starts afresh.
    Feed("127.0.0.1:1001", a, 0, 13);
    // The 9 bytes held for this peer survived the other's closing, and these 4 complete its frame.
    Feed("127.0.0.1:1002", b, 9, 4);
    const auto frames = Drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].id, 0xAu);
    EXPECT_EQ(frames[1].id, 0xBu);
    EXPECT_TRUE(device.pending().empty());
}

TEST_F(DeviceTest, ClearBufferKeepsPendingBytes) {
    const Bytes five = Concat({Wire(1), Wire(2), Wire(3), Wire(4), Wire(5), Wire(6)});
    // This is 69 of the 78 bytes: five whole frames and the first 4 bytes of the sixth.
    Feed("p", five, 0, 5 * 13 + 4);
    EXPECT_EQ(device.ReceiveCount(), 5u);
    device.ClearBuffer();
    EXPECT_EQ(device.ReceiveCount(), 0u);
    // Nine bytes make a frame only if the 4 pending ones outlived ClearBuffer.
    Feed("p", five, 5 * 13 + 4, 9);
    const auto frames = Drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, 6u);
}

TEST_F(DeviceTest, FullQueueDropsTheOldestFrame) {
    Bytes chunk;
    for (std::uint32_t id = 0; id < 1000; ++id) {
        const Bytes w = Wire(id);
        chunk.insert(chunk.end(), w.begin(), w.end());
    }
    // 1,000,001 frames: ids 0..999 a thousand times, then one more frame.
    for (int round = 0; round < 1000; ++round) Feed("p", chunk, 0, chunk.size());
    const Bytes last = Wire(424242);
    Feed("p", last, 0, 13);
    EXPECT_EQ(device.ReceiveCount(), Device::kQueueCapacity);
    std::vector<VciCanFrame> out(Device::kQueueCapacity);
    ASSERT_EQ(device.Receive(out.data(), Device::kQueueCapacity, 0), Device::kQueueCapacity);
    // The identifiers repeat every 1000 frames, so this check counts only together with the queue
    // length above.
    EXPECT_EQ(out.front().id, 1u);  // frame 0 is gone
    EXPECT_EQ(out.back().id, 424242u);
}

TEST_F(DeviceTest, ReceiveWithoutWaitOnAnEmptyQueueLeavesTheArrayAlone) {
    VciCanFrame out[4];
    // The fill pattern makes any write by Receive visible.
    std::memset(out, 0xAB, sizeof out);
    EXPECT_EQ(device.Receive(out, 4, 0), 0u);
    // A negative wait does not mean waiting for ever: an empty queue returns at once.
    EXPECT_EQ(device.Receive(out, 4, -1), 0u);
    EXPECT_EQ(out[0].id, 0xABABABABu);
}

TEST_F(DeviceTest, ReceiveZeroesTheUnfilledRecords) {
    const Bytes two = Concat({Wire(1), Wire(2)});
    Feed("p", two, 0, two.size());
    VciCanFrame out[10];
    std::memset(out, 0xAB, sizeof out);
    // Two frames are enough to return; Receive does not wait to fill all ten records.
    EXPECT_EQ(device.Receive(out, 10, -1), 2u);
    EXPECT_EQ(out[1].id, 2u);
    // Once something is delivered, the whole capacity is written, so the capacity passed must
    // never exceed the real array.
    for (int i = 2; i < 10; ++i) EXPECT_EQ(out[i].id, 0u) << i;
    EXPECT_EQ(out[9].data[7], 0);
}

TEST_F(DeviceTest, ReceiveDeliversAtMostTheCapacityInQueueOrder) {
    const Bytes three = Concat({Wire(1), Wire(2), Wire(3)});
    Feed("p", three, 0, three.size());
    VciCanFrame out[2];
    EXPECT_EQ(device.Receive(out, 2, 5), 2u);
    EXPECT_EQ(out[0].id, 1u);
    // The frame that did not fit stays queued for the next call.
    EXPECT_EQ(device.ReceiveCount(), 1u);
    EXPECT_EQ(device.Receive(out, 2, 0), 1u);
    EXPECT_EQ(out[0].id, 3u);
}

TEST_F(DeviceTest, TransmitWithoutServiceSendsNothing) {
    VciCanFrame f{};
    // No service was started on this device, so even a valid frame counts as not sent, and Reset
    // reports false.
    EXPECT_EQ(device.Transmit(&f, 1), 0u);
    EXPECT_EQ(device.Transmit(&f, 0), 0u);
    EXPECT_FALSE(device.Reset());
}

}  // namespace
