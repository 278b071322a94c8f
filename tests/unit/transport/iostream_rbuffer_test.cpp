#include <gtest/gtest.h>

#include <deque>

#include "transport/iostream_rbuffer.hpp"

namespace qzbp {
namespace {

// Chunks arrive as scripted; read_low() is counted.
class ChunkStream : public IostreamRbuffer {
public:
    std::deque<std::optional<Bytes>> chunks;
    int low_reads = 0;
    void write(ByteView) override {}
    void close() override {}

protected:
    std::optional<Bytes> read_low() override {
        ++low_reads;
        if (chunks.empty()) return std::nullopt;
        auto c = chunks.front();
        chunks.pop_front();
        return c;
    }
};

TEST(IostreamRbuffer, HandsOutHeldBytesBeforeReadingMore) {
    ChunkStream s;
    s.chunks = {Bytes{1, 2, 3}, Bytes{}, Bytes{4, 5}};
    EXPECT_EQ(s.read(2), (Bytes{1, 2}));
    EXPECT_EQ(s.read(5), (Bytes{3}));  // what is held, without another chunk
    EXPECT_EQ(s.low_reads, 1);
    EXPECT_FALSE(s.read(1));  // an empty chunk: nothing
    EXPECT_EQ(s.read(1), (Bytes{4}));
    s.flush_input();
    EXPECT_EQ(s.buffered(), 0u);
    EXPECT_FALSE(s.read(1));
    EXPECT_EQ(s.low_reads, 4);
}

}  // namespace
}  // namespace qzbp
