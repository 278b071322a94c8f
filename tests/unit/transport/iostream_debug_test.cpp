/*
 * Checks the debug wrapper that iostream_debug() puts around a stream, by sending bytes through it
 * to a MemoryIostream and comparing the captured console lines. Each test sets the print level
 * first, because that level decides whether iostream_debug() wraps at all. A raw pointer to the
 * memory stream stays with the test, so both sides of the wrapper can be inspected. take() empties
 * the capture, so calling it before the traffic discards whatever creating the stream printed.
 */
#include <gtest/gtest.h>

#include "../toolkit/print_capture.hpp"
#include "toolkit/print.hpp"
#include "transport/iostream_debug.hpp"
#include "transport/memory_iostream.hpp"

namespace qzbp {
namespace {

// Console lines captured; the print manager is restored after each test.
class DebugTrace : public testing::PrintCapture {
protected:
    // The lines delivered since the last call.
    std::vector<std::string> take() {
        auto out = lines();
        clear();
        return out;
    }
    // Ownership of the memory stream moves into the result; `raw` only observes it and is valid no
    // longer than the returned stream.
    std::unique_ptr<Iostream> wrapped(MemoryIostream*& raw) {
        auto mem = std::make_unique<MemoryIostream>("mem", 5);
        raw = mem.get();
        return iostream_debug(std::move(mem));
    }
};

TEST_F(DebugTrace, NotCreatedWhenDebugOutputIsOff) {
    print_set_level(LEVEL_INFO);
    MemoryIostream* raw = nullptr;
    auto s = wrapped(raw);
    EXPECT_EQ(s.get(), raw);
}

TEST_F(DebugTrace, TracesWritesAndReadsWithDumps) {
    print_set_level(LEVEL_DEBUG);
    MemoryIostream* raw = nullptr;
    auto s = wrapped(raw);
    ASSERT_NE(s.get(), raw);
    EXPECT_EQ(raw->iname(), "IostreamDebug(mem)");  // the wrapped stream is renamed
    EXPECT_EQ(s->iname(), "IostreamDebug(mem)");
    take();

    s->write(Bytes{'A', 0x01, 0x02});
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("write length=3 delta="), std::string::npos) << out[0];
    EXPECT_NE(out[0].find(" to mem \n    0000  41 01 02"), std::string::npos) << out[0];
    EXPECT_NE(out[0].find("|A..|\n"), std::string::npos) << out[0];

    s->write(Bytes{});
    s->write(Bytes(100000, 0));
    EXPECT_TRUE(take().empty());  // empty and over-long transfers are not traced
    // Untraced writes are still forwarded: the 3-byte, the empty and the 100000-byte one all
    // arrived.
    EXPECT_EQ(raw->written().size(), 3u);

    raw->feed(Bytes(20, 0x30));
    EXPECT_EQ(s->read(4), Bytes(4, 0x30));
    EXPECT_EQ(s->read(16), Bytes(16, 0x30));  // served from the wrapper's read-ahead
    out = take();
    // The first read fetched all 20 bytes, so one trace covers both reads; its second dump row, at
    // offset 0x10, holds the last 4 bytes.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("read length=20 delta="), std::string::npos) << out[0];
    EXPECT_NE(out[0].find("    0010  30 30 30 30"), std::string::npos) << out[0];
}

TEST_F(DebugTrace, SecretRequestsShowTheLengthOnly) {
    print_set_level(LEVEL_DEBUG);
    MemoryIostream* raw = nullptr;
    auto s = wrapped(raw);
    take();
    {
        TraceSecretScope secret;
        s->write(to_bytes("password=hunter2"));
    }
    auto out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("write length=16"), std::string::npos);
    EXPECT_EQ(out[0].find("hunter2"), std::string::npos);
    // A dump starts on a new line, so no line break means no dump.
    EXPECT_EQ(out[0].find('\n'), std::string::npos);
    s->write(to_bytes("plain"));
    out = take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("|plain|"), std::string::npos);
}

TEST_F(DebugTrace, ModeAndForwarding) {
    print_set_level(LEVEL_DEBUG);
    auto mem = std::make_unique<MemoryIostream>("mem", 5);
    auto* raw = mem.get();
    IostreamDebug s(std::move(mem), "r");
    take();
    // Mode "r" leaves writes untraced.
    s.write(Bytes{1});
    EXPECT_TRUE(take().empty());
    s.set_timeout(7);
    EXPECT_EQ(raw->timeout(), 7);
    raw->feed(Bytes{1, 2});
    EXPECT_TRUE(s.wait_for_data(100));
    EXPECT_EQ(s.read(1), Bytes{1});
    // One of the two fed bytes is still unread here; the flush must drop it wherever it is held,
    // or the next wait would report data.
    s.flush_input();
    EXPECT_FALSE(s.wait_for_data(0));
    EXPECT_EQ(&iostream_unwrap(s), raw);
    s.close();
    EXPECT_TRUE(raw->is_closed());
}

}  // namespace
}  // namespace qzbp
