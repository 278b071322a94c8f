/*
 * Pins down the in-memory stream that other transport tests rely on, and the exact-length and
 * header-hunting reads offered on top of it. Bytes are fed at once or with a delay in
 * milliseconds, then read back while the tests check what is left over. Timing matters: the
 * constructor's number is the receive time-out of a plain read, while read_len() and
 * read_len_with_header() take their own overall limit.
 */
#include <gtest/gtest.h>

#include <thread>

#include "toolkit/errors.hpp"
#include "toolkit/time.hpp"
#include "transport/memory_iostream.hpp"

namespace qzbp {
namespace {

// Returns the text of the TimeoutError that fn throws, or a fixed text if it returns normally.
// Other exceptions pass through and fail the test.
std::string timeout_message(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const TimeoutError& e) {
        return e.what();
    }
    return "no time-out";
}

TEST(MemoryIostream, ReadsWhatWasFedAcrossChunks) {
    MemoryIostream s("mem", 5);
    EXPECT_TRUE(s.read(4)->empty());  // nothing within the receive time-out
    s.feed(Bytes{1, 2});
    s.feed(Bytes{3, 4, 5});
    EXPECT_EQ(*s.read(3), (Bytes{1, 2, 3}));
    EXPECT_EQ(s.available(), 2u);
    EXPECT_EQ(*s.read(10), (Bytes{4, 5}));
    EXPECT_EQ(s.timeout(), 5.0);
    EXPECT_EQ(s.iname(), "mem");
    EXPECT_FALSE(s.need_keepalive());
}

TEST(MemoryIostream, DelayedBytesArriveInTimeOrder) {
    MemoryIostream s("mem", 200);
    s.feed(Bytes{9}, 30);
    s.feed(Bytes{1});
    EXPECT_EQ(s.available(), 1u);
    EXPECT_EQ(s.pending(), 1u);
    s.flush_input();  // only arrived bytes go
    EXPECT_EQ(s.available(), 0u);
    EXPECT_EQ(*s.read(1), (Bytes{9}));  // waits for the delayed byte
    EXPECT_FALSE(s.wait_for_data(0));
    s.feed(Bytes{7}, 20);
    EXPECT_TRUE(s.wait_for_data(500));
}

TEST(MemoryIostream, PeerAnswersWritesAndWritesAreRecorded) {
    MemoryIostream s;
    s.set_peer([](ByteView w, MemoryIostream& self) {
        Bytes echo(w.rbegin(), w.rend());
        self.feed(echo);
    });
    s.write(Bytes{1, 2, 3});
    EXPECT_EQ(*s.read(3), (Bytes{3, 2, 1}));
    ASSERT_EQ(s.written().size(), 1u);
    EXPECT_EQ(s.written()[0], (Bytes{1, 2, 3}));
    s.close();
    EXPECT_THROW(s.write(Bytes{1}), ConnectionError);
    EXPECT_THROW(s.read(1), ConnectionError);
}

TEST(MemoryIostream, FeedFromAnotherThreadWakesTheReader) {
    MemoryIostream s("mem", 2000);
    std::thread t([&] {
        sleep_ms(20);
        s.feed(Bytes{0x42});
    });
    // The reader is already waiting when the byte comes, at about 20 ms of its 2000. The thread
    // uses `s` by reference, so it is joined before `s` goes away.
    const auto got = s.read(1);
    t.join();
    EXPECT_EQ(*got, (Bytes{0x42}));
}

TEST(MemoryIostream, ExhaustedScriptFailsAtOnce) {
    MemoryIostream s("mem", 10000);
    s.set_fail_when_exhausted(true);
    s.feed(Bytes{1});
    // What is there is handed out as a short read first; only the next read, with nothing left,
    // throws instead of waiting 10 s.
    EXPECT_EQ(*s.read(2), (Bytes{1}));
    EXPECT_THROW(s.read(1), ConnectionError);
}

TEST(IostreamReadLen, ExactCountOrTimeout) {
    MemoryIostream s("mem", 2);
    s.feed(Bytes{1, 2});
    s.feed(Bytes{3, 4, 5});
    EXPECT_EQ(s.read_len(4, 100), (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(s.read_len(0, 0).empty());
    // Byte 5 is left from the read above, so 5, 6 and 7 are on hand.
    s.feed(Bytes{6, 7});
    // 3 of 4 bytes: a time-out, and the collected bytes are gone.
    EXPECT_EQ(timeout_message([&] { s.read_len(4, 20); }), "name=(mem) rlen 4, ms 20");
    EXPECT_EQ(s.available(), 0u);
}

TEST(IostreamReadLenWithHeader, HuntsTheHeader) {
    MemoryIostream s("mem", 2);
    const Bytes header{0xA5, 0x5A};
    // The A5 at index 1 is a false start, as 00 follows; the match begins at index 3 and its 4
    // bytes leave 03 unread.
    s.feed(Bytes{0x00, 0xA5, 0x00, 0xA5, 0x5A, 0x01, 0x02, 0x03});
    EXPECT_EQ(s.read_len_with_header(header, 4, 200), (Bytes{0xA5, 0x5A, 0x01, 0x02}));
    EXPECT_EQ(*s.read(5), (Bytes{0x03}));  // only the bytes before the header were dropped

    // The header split over two arrivals.
    s.feed(Bytes{0x11, 0xA5});
    // The A5 that ended the first arrival must be kept as a possible header start until this one
    // completes it.
    s.feed(Bytes{0x5A, 0x07}, 15);
    EXPECT_EQ(s.read_len_with_header(header, 3, 500), (Bytes{0xA5, 0x5A, 0x07}));

    // The header alone.
    s.feed(header);
    EXPECT_EQ(s.read_len_with_header(header, 2, 200), header);
}

TEST(IostreamReadLenWithHeader, TimeoutCountsConsumedBytes) {
    MemoryIostream s("mem", 1);
    s.feed(Bytes{1, 2, 3, 0xA5});
    // All four bytes count as consumed, including the last A5, which could have begun a header.
    EXPECT_EQ(timeout_message([&] {
                  s.read_len_with_header(Bytes{0xA5, 0x5A}, 4, 30);
              }),
              "name=(mem) rlen=4 rdata=4, ms=30");
    // The length includes the header, so 2 bytes cannot hold a 3-byte one.
    EXPECT_THROW(s.read_len_with_header(Bytes{1, 2, 3}, 2, 10), ValueError);
}

TEST(IostreamReadLenWithHeader, LongGarbageDoesNotSlowTheHunt) {
    MemoryIostream s("mem", 1);
    // Every junk byte looks like a header start, but only the last of the 5000 is followed by 5A.
    Bytes junk(5000, 0xA5);
    junk.push_back(0x5A);
    junk.push_back(0x01);
    s.feed(junk);
    EXPECT_EQ(s.read_len_with_header(Bytes{0xA5, 0x5A}, 3, 60000), (Bytes{0xA5, 0x5A, 0x01}));
}

}  // namespace
}  // namespace qzbp
