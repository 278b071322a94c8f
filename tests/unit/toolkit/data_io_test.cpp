/*
 * Exercises byte readers and writers backed by real files, and a writer backed by a function. The
 * file tests lay down input with put(), read results back with get(), and work below the directory
 * their fixture provides. Writers mostly sit in inner scopes, so the file is closed before its
 * content or the captured console text is checked. Tests on console output need a fixed order: set
 * the level, start the capture, act, flush, then take the text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "toolkit/data_reader.hpp"
#include "toolkit/data_writer.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"

namespace qzbp {
namespace {

using testing_support::TempDirTest;

// The i / 251 term keeps the pattern from repeating every 256 bytes, so lost or swapped segments
// show up. For example, bytes 0 and 4096 are 0 and 16, where i * 7 alone would give 0 for both.
Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

// Gives the expected side the same optional type that read() returns, and lets a braced list stand
// inside EXPECT_EQ without its commas splitting the macro arguments.
std::optional<Bytes> some(Bytes b) { return b; }

class DataReaderFileTest : public TempDirTest {};

TEST_F(DataReaderFileTest, ReadsInPiecesThenNull) {
    const Bytes ten = counting(10);
    put(file("in.bin"), ten);
    DataReaderFile r(file("in.bin"));
    EXPECT_EQ(r.size(), 10u);
    // A zero-length read gives null although 10 bytes remain, so null alone does not prove that
    // the end was reached.
    EXPECT_EQ(r.read(0), std::nullopt);
    EXPECT_EQ(r.read(4), some({ten.begin(), ten.begin() + 4}));
    // size() counts what is left after the current position, here 10 - 4, not the length of the
    // file.
    EXPECT_EQ(r.size(), 6u);
    EXPECT_EQ(r.read(100)->size(), 6u);
    EXPECT_EQ(r.size(), 0u);
    EXPECT_EQ(r.read(1), std::nullopt);  // at the end: null, not an empty piece
    EXPECT_EQ(r.read_all(), std::nullopt);
}

TEST_F(DataReaderFileTest, OffsetMovesFromTheStartZeroIncluded) {
    put(file("in.bin"), Bytes{1, 2, 3, 4, 5});
    DataReaderFile r(file("in.bin"));
    // The second argument is an absolute position: 3 skips the bytes 1, 2 and 3 wherever the
    // reader stood before.
    EXPECT_EQ(r.read(2, 3), some({4, 5}));
    EXPECT_EQ(r.read(2, 0), some({1, 2}));  // offset 0 rewinds
    EXPECT_EQ(r.size(), 3u);
    EXPECT_EQ(r.read_all(), some({3, 4, 5}));
    EXPECT_EQ(r.read(1, 9), std::nullopt);  // past the end
    // Position 9 lies beyond the 5 bytes, and the remainder must stop at 0 instead of wrapping to
    // a huge unsigned number.
    EXPECT_EQ(r.size(), 0u);
}

// Console output at a chosen level for one test, restored afterwards.
class PrintLevel {
public:
    // The old level is saved in the initialiser, before the body replaces it. The destructor puts
    // it back even when an assertion leaves the test early.
    explicit PrintLevel(int level) : saved_(print_get_level()) { print_set_level(level); }
    ~PrintLevel() { print_set_level(saved_); }

private:
    int saved_;
};

TEST_F(DataReaderFileTest, MissingFileFailsBeforePrinting) {
    PrintLevel level(LEVEL_DEBUG);
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(DataReaderFile(file("nope.bin")), FileError);
    EXPECT_THROW(DataReaderFile{dir_}, FileError);  // a directory is no file
    // Pushes pending output into the capture before it is taken; without this the text could be
    // compared too early.
    print_flush();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(DataReaderFileTest, PrintsNameAndSizeAndCloseMessage) {
    PrintLevel level(LEVEL_INFO);
    ::testing::internal::CaptureStdout();
    {
        // The close message appears when this scope ends, so the writer must be gone before the
        // flush below.
        DataWriterFile w(file("sub/out.bin"));
        w.write(counting(16));
    }
    DataReaderFile r(file("sub/out.bin"));
    print_flush();
    const auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("close out.bin 16 Bytes"), std::string::npos) << out;
    EXPECT_NE(out.find("out.bin: 16 Bytes"), std::string::npos) << out;
}

TEST_F(DataReaderFileTest, CloseIsIdempotentAndFinal) {
    put(file("in.bin"), Bytes{1});
    DataReaderFile r(file("in.bin"));
    r.close();
    r.close();
    EXPECT_THROW(r.read(1), FileError);
}

TEST_F(DataReaderFileTest, Utf8EncodingChecksAcrossPieces) {
    // The literal is split because a hex escape takes every hex digit that follows, and "b" is
    // one.
    put(file("ok.txt"), to_bytes("a\xE4\xB8\xAD"
                                 "b"));
    DataReaderFile ok(file("ok.txt"), "utf8");
    // Reading five bytes two at a time puts a boundary after E4, so the check has to carry its
    // state from one piece to the next.
    Bytes all;
    while (auto piece = ok.read(2)) all.insert(all.end(), piece->begin(), piece->end());  // splits the character
    EXPECT_EQ(all, to_bytes("a\xE4\xB8\xAD"
                            "b"));

    put(file("bad.txt"), to_bytes("ab\xFF"));
    DataReaderFile bad(file("bad.txt"), "utf-8");
    EXPECT_THROW(bad.read(10), DecodeError);

    // The file ends two bytes into a three-byte character. The read reaches the end, so the
    // unfinished tail is an error and not something to wait for.
    put(file("cut.txt"), to_bytes("a\xE4\xB8"));
    DataReaderFile cut(file("cut.txt"), "utf8");
    EXPECT_THROW(cut.read(10), DecodeError);

    EXPECT_THROW(DataReaderFile(file("ok.txt"), "latin1"), ValueError);
}

class DataWriterFileTest : public TempDirTest {};

TEST_F(DataWriterFileTest, ModesOffsetsAndParents) {
    const auto p = file("a/b/c.bin");
    {
        DataWriterFile w(p);
        EXPECT_EQ(w.write(Bytes{1, 2, 3, 4}), 4u);
        // An offset overwrites in place and keeps the rest: 1 2 3 4 becomes 1 9 3 4.
        EXPECT_EQ(w.write(Bytes{9}, 1), 1u);
    }
    EXPECT_EQ(get(p), (Bytes{1, 9, 3, 4}));
    {
        DataWriterFile w(p, "ab+");
        w.write(Bytes{5});
    }
    EXPECT_EQ(get(p), (Bytes{1, 9, 3, 4, 5}));
    {
        DataWriterFile w(p, "wb");
        w.write(Bytes{7});
        w.close();
        w.close();
        EXPECT_THROW(w.write(Bytes{1}), FileError);
    }
    EXPECT_EQ(get(p), Bytes{7});
    // The last argument turns off the creation of parent directories, which the first writer
    // relied on for a/b.
    EXPECT_THROW(DataWriterFile(file("x/y.bin"), "wb", std::nullopt, false), FileError);
}

TEST_F(DataWriterFileTest, EncodingRules) {
    EXPECT_THROW(DataWriterFile(file("t.txt"), "w", "utf8"), ValueError);
    EXPECT_THROW(DataWriterFile(file("t.txt"), "wb", "ascii"), ValueError);
    EXPECT_THROW(DataWriterFile(file("t.txt"), "rw"), ValueError);
    DataWriterFile w(file("t.txt"), "wb", "utf8");
    w.write(to_bytes("\xE4\xB8\xAD"));
    // The refused piece must leave nothing behind; the file read back below holds just the first
    // three bytes.
    EXPECT_THROW(w.write(Bytes{0xFF}), ValueError);
    w.close();
    EXPECT_EQ(get(file("t.txt")), to_bytes("\xE4\xB8\xAD"));
}

TEST(DataBaseClasses, FailAsNotImplemented) {
    DataReader r;
    DataWriter w;
    try {
        (void)r.size();
        FAIL();
    } catch (const NotImplemented& e) {
        // The texts are compared exactly, and the reader's lacks the exclamation mark that the
        // writer's has.
        EXPECT_STREQ(e.what(), "Not implement");
    }
    try {
        w.write(Bytes{1});
        FAIL();
    } catch (const NotImplemented& e) {
        EXPECT_STREQ(e.what(), "Not implement!");
    }
    EXPECT_THROW(w.flush(), NotImplemented);
}

// Records each write's size and the flush.
class RecordingWriter : public DataWriterFunc {
public:
    // The lambda captures this before events and data exist, so it may run only once construction
    // is over. It also ties the recording to this one object.
    RecordingWriter()
        : DataWriterFunc([this](ByteView d) {
              events.push_back(std::to_string(d.size()));
              data.insert(data.end(), d.begin(), d.end());
              return d.size();
          }) {}
    void flush() override { events.push_back("flush"); }
    std::vector<std::string> events;
    Bytes data;
};

class WriteFromTest : public TempDirTest {};

TEST_F(WriteFromTest, SegmentsThenFlush) {
    put(file("in.bin"), counting(10000));
    DataReaderFile r(file("in.bin"));
    RecordingWriter w;
    w.write_from(r, 4096);
    // 10000 bytes in segments of 4096 leave 10000 - 2 * 4096 = 1808 for the last write, and a
    // single flush follows.
    EXPECT_EQ(w.events, (std::vector<std::string>{"4096", "4096", "1808", "flush"}));
    EXPECT_EQ(w.data, counting(10000));
}

TEST_F(WriteFromTest, EmptySourceOnlyFlushesAndZeroSegmentIsRefused) {
    put(file("in.bin"), {});
    DataReaderFile r(file("in.bin"));
    RecordingWriter w;
    w.write_from(r);
    EXPECT_EQ(w.events, std::vector<std::string>{"flush"});
    EXPECT_THROW(w.write_from(r, 0), ValueError);
}

TEST(DataWriterFuncTest, ReturnsTheFunctionsResult) {
    DataWriterFunc w([](ByteView d) { return d.size() * 2; });
    // The function's result is passed on unchanged, even though 4 is more than the two bytes
    // given.
    EXPECT_EQ(w.write(Bytes{1, 2}), 4u);
    w.flush();
}

}  // namespace
}  // namespace qzbp
