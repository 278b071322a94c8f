// Remote files, firmware and key uploads, directory copies: exact requests
// and the guards against a device that misbehaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <map>
#include <tuple>

#include "../toolkit/print_capture.hpp"
#include "client/file_transfer.hpp"
#include "client/qzbp_client_app.hpp"
#include "client/qzbp_fileops_ex.hpp"
#include "../../support/scripted_client.hpp"
#include "toolkit/rbuffer.hpp"
#include "toolkit/wbuffer.hpp"

namespace qzbp::test {
namespace {

namespace fs = std::filesystem;

// Test content whose byte i is i * 7 + 3 modulo 256: 3, 10, 17 and so on. As 7 is odd, the values
// repeat only after 256 bytes, so a segment skipped, doubled or placed 128 bytes off shows in a
// comparison. A shorter pattern is the beginning of a longer one.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

// A device file system for FILEOPS: files by path, one open file.
struct FakeFiles {
    // Keyed by the path exactly as the client sent it; nothing is normalised here, so a wrongly
    // converted path does not find its file.
    std::map<std::string, Bytes> files;
    std::string open_path;
    int open_mode = -1;
    // Where the next read starts. An open sets it to 0; writes do not use it and append to the
    // file.
    std::size_t pos = 0;
    int opens = 0;
    // Counts each CLOSE request, also one that comes when no file is open.
    int closes = 0;
    int fail_first_opens = 0;  // open answers FILE_REOPEN this many times
    // Overrides of a read answer: extra bytes announced or carried.
    std::function<Bytes(std::int32_t asked, const Bytes& data)> read_answer;
    // Gives the number of bytes the device claims to have taken from a write. It may be zero, less
    // than offered or more than offered.
    std::function<std::int32_t(std::size_t offered)> write_take;
    std::map<std::string, std::string> listings;  // listing text by directory; others from `files`
    // The n-th (from 0) FILEOPS read or write loses its answer once; with
    // `runs_lost` the device ran it all the same (no retry cache), else the
    // request itself was lost.
    std::optional<int> lose_rw;
    bool runs_lost = true;
    // Counts reads and writes only while a loss is armed, so it must be set back to 0 whenever
    // lose_rw is armed again.
    int rw_count = 0;
    // Takes precedence over both the fixed listings and those derived from the files.
    bool list_fails = false;

    // "f|size|name" lines of the files directly in `dir` ("." for bare names).
    std::optional<std::string> listing_of(const std::string& dir) const {
        if (list_fails) return std::nullopt;
        if (const auto it = listings.find(dir); it != listings.end()) return it->second;
        std::string text;
        bool found = false;
        for (const auto& [path, data] : files) {
            const auto slash = path.rfind('/');
            // Three cases: a bare "log.txt" belongs to ".", "/f" belongs to "/", and "/data/a.bin"
            // belongs to "/data". Without the middle case the parent of "/f" would be an empty
            // text and the root would list nothing.
            const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
            if (parent != dir) continue;
            found = true;
            text += "f|" + std::to_string(data.size()) + "|" + path.substr(slash == std::string::npos ? 0 : slash + 1) +
                    "\n";
        }
        // A directory without direct files counts as not existing. Subdirectories are not derived
        // either; a test that needs them puts the text into `listings`.
        if (!found) return std::nullopt;
        return text;
    }

    void handle(const Request& r, MemoryIostream& s) {
        // Reads the operation code from a buffer of its own, so that dispatch can parse the
        // payload again from the start.
        RBuffer peek(r.payload);
        const std::int32_t code = *peek.read_int32();
        // The order of the conditions matters: the counter moves only for a read or write and only
        // while a loss is armed. With lose_rw = 1 the first such request passes and the second is
        // hit.
        if ((code == FOPS_READ || code == FOPS_WRITE) && lose_rw && rw_count++ == *lose_rw) {
            // Disarmed before anything else, so the client's repetition of the same request is
            // answered normally.
            lose_rw.reset();
            if (!runs_lost) return;
            // The request runs for real and moves the read position or extends the file, but its
            // answer goes into a stream that nobody reads. To the client this looks the same as a
            // lost request.
            MemoryIostream sink("sink", 1);
            dispatch(r, sink);
            return;
        }
        dispatch(r, s);
    }

    void dispatch(const Request& r, MemoryIostream& s) {
        RBuffer rb(r.payload);
        const std::int32_t op = *rb.read_int32();
        switch (op) {
            case FOPS_OPEN: {
                // Refused opens are counted too, which lets a test see the second attempt.
                ++opens;
                const std::int32_t mode = *rb.read_int32();
                const std::string path = rb.read_str().value_or("");
                if (fail_first_opens > 0) {
                    --fail_first_opens;
                    s.feed(answer_to(r, -304));
                    return;
                }
                open_path = path;
                open_mode = mode;
                pos = 0;
                // Opening for writing creates the file or empties an existing one, so the lookup
                // below always succeeds in this mode. A read of an unknown path gets -37.
                if (mode == FMOD_WRITE) files[path].clear();
                s.feed(answer_to(r, files.count(path) ? 0 : -37));
                return;
            }
            case FOPS_CLOSE:
                ++closes;
                open_path.clear();
                s.feed(answer_to(r));
                return;
            case FOPS_READ: {
                const std::int32_t asked = *rb.read_int32();
                const Bytes& f = files[open_path];
                // Limited to what is left, so the position cannot pass the end. At the end the
                // count is 0: a file of 256 bytes read in segments of 128 gives 128, 128 and 0.
                const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(asked), f.size() - pos);
                Bytes data(f.begin() + static_cast<long>(pos), f.begin() + static_cast<long>(pos + n));
                // Moves on before the override is consulted, so a falsified answer still leaves
                // the device advanced by the real amount.
                pos += n;
                if (read_answer) {
                    s.feed(answer_to(r, 0, read_answer(asked, data)));
                    return;
                }
                s.feed(answer_to(r, 0, cat({le32(static_cast<std::uint32_t>(n)), data})));
                return;
            }
            case FOPS_WRITE: {
                const std::int32_t n = *rb.read_int32();
                const Bytes data = *rb.read_len(static_cast<std::size_t>(n));
                const std::int32_t took = write_take ? write_take(data.size()) : n;
                Bytes& f = files[open_path];
                // Only bytes that were really offered can be stored, hence the clamp, while the
                // answer below reports the claimed number unchanged. Data is appended wherever the
                // client believes it is, so a repeated segment ends up in the file twice.
                f.insert(f.end(), data.begin(), data.begin() + std::clamp<std::int32_t>(took, 0, n));
                s.feed(answer_to(r, 0, le32(static_cast<std::uint32_t>(took))));
                return;
            }
            case FOPS_LIST: {
                const std::string dir = rb.read_str().value_or("");
                const auto text = listing_of(dir);
                if (!text) {
                    s.feed(answer_to(r, -36));
                    return;
                }
                s.feed(answer_to(r, 0, cat({le32(static_cast<std::uint32_t>(text->size())), to_bytes(*text)})));
                return;
            }
            // Operations without a branch here, such as the deletes, are refused; tests that need
            // them install their own script.
            default: s.feed(answer_to(r, -22));
        }
    }
};

// Gives each test a directory of its own and splits the device in two: FILEOPS requests go to the
// fake file system, other commands to the `device` function if the test has set one.
class Transfer : public ScriptedClient {
protected:
    void SetUp() override {
        ScriptedClient::SetUp();
        std::string tmpl = (fs::temp_directory_path() / "qzbp-client-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so the template must be a writable
        // string, and the path is valid only after the call. Stopping here keeps the tests from
        // working in a directory that was not created.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        script = [this](const Request& r, MemoryIostream& s) {
            // The handlers are looked up at each request, so a test can set `dev` and `device` at
            // any time after SetUp, even with a client already built.
            if (r.name == "FILEOPS") dev.handle(r, s);
            else if (device) device(r, s);
        };
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }
    static void put(const std::string& p, const Bytes& content) {
        // Creates the parent directories first, so that a test can name a nested file directly.
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    // A file that does not exist reads as empty, the same as one of zero length; tests that need
    // the difference check for existence.
    static Bytes get(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // FILEOPS requests with operation `op`.
    std::vector<Request> fileops(std::int32_t op) const {
        std::vector<Request> out;
        // The operation code is the first 32-bit little-endian number of the payload. The size is
        // checked first so that a shorter payload is passed over and not read beyond its end.
        for (const auto& r : of("FILEOPS"))
            if (r.payload.size() >= 4 && static_cast<std::int32_t>(load_le32(r.payload.data())) == op) out.push_back(r);
        return out;
    }

    fs::path dir;
    // Files, counters and overrides last for the whole test, across several clients; loops over
    // cases have to reset what they change.
    FakeFiles dev;
    std::function<void(const Request&, MemoryIostream&)> device;  // other commands
};

TEST_F(Transfer, ReadOfTwoSegmentsTakesThreeReads) {
    // The size is an exact multiple of the 128-byte segment, so the last full segment does not
    // show the end by being short. The third read, answered with zero bytes, does.
    dev.files["/data/a.bin"] = pattern(256);
    QzbpClientApp client(stream, &args);
    ASSERT_TRUE(client.req_fileops_read("\\data\\a.bin", path("a.bin")));
    EXPECT_EQ(get(path("a.bin")), pattern(256));
    const auto reads = fileops(FOPS_READ);
    ASSERT_EQ(reads.size(), 3u);
    // All three requests are identical: they carry the operation and the length but no offset, so
    // the device alone knows the position.
    for (const auto& r : reads) EXPECT_EQ(r.payload, cat({le32(3), le32(128)}));
    EXPECT_EQ(dev.closes, 1);
    // The backslash path went out with slashes.
    EXPECT_EQ(fileops(FOPS_OPEN)[0].payload, cat({le32(0), le32(0), to_bytes("/data/a.bin"), Bytes{0}}));
}

TEST_F(Transfer, RemotePathRule) {
    // Stored under the name with the backslash, so the read can succeed only if the client sends
    // this path unchanged. The path in the test above, which begins with a backslash, is
    // converted.
    dev.files["data\\log.txt"] = pattern(3);
    QzbpClientApp client(stream, &args);
    ASSERT_TRUE(client.req_fileops_read("data\\log.txt", path("log.txt")));
    EXPECT_EQ(get(path("log.txt")), pattern(3));
}

TEST_F(Transfer, FirstOpenFailsThenCloseAndReopen) {
    CapturedLines lines;
    dev.files["/f"] = pattern(10);
    dev.fail_first_opens = 1;
    QzbpClientApp client(stream, &args);
    ASSERT_TRUE(client.req_fileops_read("/f", path("f")));
    EXPECT_EQ(dev.opens, 2);
    // One close comes between the two attempts, to free whatever the device still holds open, and
    // one after the finished read.
    EXPECT_EQ(dev.closes, 2);
    EXPECT_EQ(lines.with("error: open(/f failed, try close and again!)").size(), 1u);
    EXPECT_EQ(get(path("f")), pattern(10));

    // A third open would succeed here, so the false shows that the client gives up after the
    // second attempt.
    dev.fail_first_opens = 2;
    EXPECT_FALSE(client.req_fileops_read("/f", path("g")));
}

TEST_F(Transfer, ReadAnswersThatWouldTruncateOrOverrunFail) {
    struct Case {
        const char* what;
        std::function<Bytes(std::int32_t, const Bytes&)> answer;
    };
    const Case cases[] = {
        {"longer than the segment asked",
         [](std::int32_t asked, const Bytes&) {
             // The count is honest, 129 bytes announced and carried, but the client asked for 128.
             return cat({le32(static_cast<std::uint32_t>(asked + 1)), pattern(static_cast<std::size_t>(asked + 1))});
         }},
        {"announces more than it carries",
         [](std::int32_t, const Bytes& data) {
             // The first segment announces 133 bytes and carries 128; taking the count at its word
             // would read past the end of the answer.
             return cat({le32(static_cast<std::uint32_t>(data.size() + 5)), data});
         }},
        {"negative length", [](std::int32_t, const Bytes&) { return le32(0xFFFFFFFF); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dev.files["/f"] = pattern(300);
        dev.read_answer = c.answer;
        QzbpClientApp client(stream, &args);
        EXPECT_FALSE(client.req_fileops_read("/f", path("f")));
    }
}

TEST_F(Transfer, ReadStatusFailureLeavesTheRemoteFileOpen) {
    dev.files["/f"] = pattern(300);
    dev.read_answer = [](std::int32_t, const Bytes&) { return Bytes(); };
    // Replaces the fixture's routing: reads are refused with a status, while open, close and
    // listing still reach the fake file system.
    script = [this](const Request& r, MemoryIostream& s) {
        if (r.name == "FILEOPS" && load_le32(r.payload.data()) == FOPS_READ) s.feed(answer_to(r, -303));
        else dev.handle(r, s);
    };
    QzbpClientApp client(stream, &args);
    EXPECT_FALSE(client.req_fileops_read("/f", path("f")));
    // After a failure status on a read the client sends no CLOSE. A later open may then meet a
    // file that is still open, the case that closing and reopening handles.
    EXPECT_EQ(dev.closes, 0);
    EXPECT_EQ(last_error_status.load(), -303);
}

TEST_F(Transfer, WriteOf300BytesGoesOutIn128And128And44) {
    put(path("w.bin"), pattern(300));
    QzbpClientApp client(stream, &args);
    ASSERT_TRUE(client.req_fileops_write("/w.bin", path("w.bin")));
    const auto writes = fileops(FOPS_WRITE);
    ASSERT_EQ(writes.size(), 3u);
    const std::size_t sizes[] = {128, 128, 44};
    // Walks through the source so that each segment is compared with its own bytes: offsets 0, 128
    // and 256, the last one 44 bytes long.
    std::size_t off = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const Bytes p = pattern(300);
        EXPECT_EQ(writes[i].payload,
                  cat({le32(2), le32(static_cast<std::uint32_t>(sizes[i])),
                       Bytes(p.begin() + static_cast<long>(off), p.begin() + static_cast<long>(off + sizes[i]))}));
        off += sizes[i];
    }
    EXPECT_EQ(dev.files["/w.bin"], pattern(300));
    // Byte 4 is the low byte of the mode, right after the four bytes of the operation code.
    EXPECT_EQ(fileops(FOPS_OPEN)[0].payload[4], FMOD_WRITE);
    EXPECT_EQ(dev.closes, 1);
}

// Records what a transfer shows on its progress display.
struct RecordingProgress : ProgressDisplay {
    std::vector<std::string> calls;
    // Only the sum of the updates is kept, so the tests do not depend on how many steps a transfer
    // reports.
    std::int64_t done = 0;
    void init(std::optional<std::int64_t> total, std::optional<std::string> desc) override {
        // An unknown total is recorded as "-", which keeps it apart from a total of 0.
        calls.push_back("init " + (total ? std::to_string(*total) : std::string("-")) + " " + desc.value_or(""));
    }
    void update(std::int64_t n) override { done += n; }
    void reset() override { calls.push_back("reset"); }
};

TEST_F(Transfer, TransfersDriveTheProgressDisplay) {
    put(path("w.bin"), pattern(300));
    dev.files["/r/a.bin"] = pattern(200);
    RecordingProgress bar;
    // The client gets a pointer to the display, so the display has to outlive it.
    QzbpClientApp client(stream, &args, &bar);
    ASSERT_TRUE(client.req_fileops_write("/w.bin", path("w.bin")));
    // A write knows its total from the local file. The read below starts its display without a
    // total, and both show the bare file name, not the path.
    EXPECT_EQ(bar.calls, (std::vector<std::string>{"init 300 w.bin", "reset"}));
    EXPECT_EQ(bar.done, 300);
    // Assigned in place: the client still points at this object and goes on reporting to it.
    bar = RecordingProgress();
    ASSERT_TRUE(client.req_fileops_read("/r/a.bin", path("a.bin")));
    EXPECT_EQ(bar.calls, (std::vector<std::string>{"init - a.bin", "reset"}));
    EXPECT_EQ(bar.done, 200);
}

TEST_F(Transfer, WriteTakenZeroClosesAndFails) {
    CapturedLines lines;
    put(path("w.bin"), pattern(300));
    // Taking nothing means no progress, so sending the same bytes again could go on for ever. The
    // client stops after one write but still closes the remote file.
    dev.write_take = [](std::size_t) { return 0; };
    QzbpClientApp client(stream, &args);
    EXPECT_FALSE(client.req_fileops_write("/w.bin", path("w.bin")));
    EXPECT_EQ(fileops(FOPS_WRITE).size(), 1u);
    // The two numbers are the bytes offered and the bytes taken.
    EXPECT_EQ(lines.with("failed @ [128:0]").size(), 1u);
    EXPECT_EQ(dev.closes, 1);
}

TEST_F(Transfer, WritePartlyTakenSendsTheRest) {
    put(path("w.bin"), pattern(300));
    // The fake stores only the part it reports as taken, so the file comes out right only if the
    // client continues at the first byte that was not taken.
    dev.write_take = [](std::size_t offered) { return static_cast<std::int32_t>(std::min<std::size_t>(offered, 100)); };
    QzbpClientApp client(stream, &args);
    ASSERT_TRUE(client.req_fileops_write("/w.bin", path("w.bin")));
    EXPECT_EQ(dev.files["/w.bin"], pattern(300));
    // 128 -> 100 + 28, 128 -> 100 + 28, 44.
    EXPECT_EQ(fileops(FOPS_WRITE).size(), 5u);
}

TEST_F(Transfer, WriteTakingMoreThanOfferedFails) {
    put(path("w.bin"), pattern(10));
    // Claims 11 bytes of the 10 offered; adding that to the offset would move it beyond the data,
    // so the answer counts as a failure.
    dev.write_take = [](std::size_t offered) { return static_cast<std::int32_t>(offered + 1); };
    QzbpClientApp client(stream, &args);
    EXPECT_FALSE(client.req_fileops_write("/w.bin", path("w.bin")));
}

TEST_F(Transfer, WriteOfAMissingLocalFileSendsNothing) {
    QzbpClientApp client(stream, &args);
    // The local file is opened before the first request. Otherwise the remote file would already
    // be emptied when the error is noticed.
    EXPECT_FALSE(client.req_fileops_write("/w.bin", path("missing")));
    EXPECT_TRUE(requests.empty());
}

TEST_F(Transfer, EmptyFileOpensAndCloses) {
    // With no data there is no segment to send, but opening for writing still creates the file on
    // the device, and it still has to be closed.
    put(path("empty"), {});
    QzbpClientApp client(stream, &args);
    EXPECT_TRUE(client.req_fileops_write("/empty", path("empty")));
    EXPECT_TRUE(fileops(FOPS_WRITE).empty());
    EXPECT_EQ(dev.closes, 1);
    EXPECT_TRUE(dev.files.count("/empty"));
}

// A firmware device: answers every segment with the offset it wants next.
struct FirmwareDevice {
    // Filled by offset and grown as needed, so a repeated segment overwrites itself and does not
    // lengthen the image.
    Bytes received;
    std::function<std::optional<std::pair<std::int32_t, std::uint32_t>>(std::size_t index, std::uint32_t offset,
                                                                        std::size_t len)>
        answer;  // (status, next offset) overrides
    // Index of the segment being handled, from 0; it advances for segments whose answer is lost as
    // well.
    std::size_t count = 0;

    void handle(const Request& r, MemoryIostream& s) {
        RBuffer rb(r.payload);
        const std::uint32_t total = *rb.read_uint32();
        const std::uint32_t offset = *rb.read_uint32();
        std::uint32_t len = 0;
        // Two layouts share the leading total and offset. These two commands continue with a
        // 16-bit field and a 16-bit length, the key commands with a single 32-bit length.
        if (r.name == "FIRMWARE" || r.name == "DOWNLOAD_ORV_FLOW_GRAPH") {
            // The value is not needed, but reading it moves the buffer on to the length.
            rb.read_uint16();
            len = *rb.read_uint16();
        } else {
            len = *rb.read_uint32();
        }
        const Bytes data = *rb.read_len(len);
        (void)total;
        // Only ever grows: after a rewind to an earlier offset the bytes stored behind it must
        // stay.
        if (received.size() < offset + len) received.resize(offset + len);
        std::copy(data.begin(), data.end(), received.begin() + offset);
        std::int32_t status = 0;
        std::uint32_t next = offset + len;
        if (answer) {
            // The override replaces status and next offset together; an empty result keeps success
            // and the offset right behind this segment. The data has been stored by then, even if
            // the status refuses it.
            if (const auto o = answer(count, offset, len)) std::tie(status, next) = *o;
        }
        // Decided before the counter moves, so it refers to the segment just handled. Its data
        // stays stored and only the answer is withheld.
        const bool lost = lose && *lose == count;
        ++count;
        if (!lost) s.feed(answer_to(r, status, le32(next)));
    }
    std::optional<std::size_t> lose;  // the answer to this segment (from 0) is never sent
};

TEST_F(Transfer, FirmwareSegmentsCarryTotalOffsetAndId) {
    put(path("fw.bin"), pattern(1000));
    FirmwareDevice fw;
    device = [&](const Request& r, MemoryIostream& s) { fw.handle(r, s); };
    QzbpClientApp client(stream, &args);
    ASSERT_TRUE(client.req_firmware(3, path("fw.bin"), 512));
    const auto segs = of("FIRMWARE");
    ASSERT_EQ(segs.size(), 2u);
    const Bytes p = pattern(1000);
    // 1000 bytes in segments of 512 give one of 512 at offset 0 and one of 488 at offset 512. Both
    // repeat the total and the id.
    EXPECT_EQ(segs[0].payload, struct_firmware::pack(3, 1000, 0, 512, ByteView(p.data(), 512)));
    EXPECT_EQ(segs[1].payload, struct_firmware::pack(3, 1000, 512, 488, ByteView(p.data() + 512, 488)));
    EXPECT_EQ(fw.received, p);
}

TEST_F(Transfer, UploadsEndOnAFailureStatusOrAMisbehavingOffset) {
    struct Case {
        const char* what;
        std::function<std::optional<std::pair<std::int32_t, std::uint32_t>>(std::size_t, std::uint32_t, std::size_t)>
            answer;
        // The greatest number of segments the client may send before it gives up. It is an upper
        // bound, which guards against an upload that never ends.
        std::size_t max_segments;
    };
    const Case cases[] = {
        {"-60 on the second segment",
         [](std::size_t i, std::uint32_t o, std::size_t l) -> std::optional<std::pair<std::int32_t, std::uint32_t>> {
             // The offset in this answer is the one for normal progress, so only the status can
             // end the upload.
             if (i == 1) return std::pair<std::int32_t, std::uint32_t>{-60, static_cast<std::uint32_t>(o + l)};
             return std::nullopt;
         },
         2},
        {"always the same offset",
         [](std::size_t, std::uint32_t, std::size_t) -> std::optional<std::pair<std::int32_t, std::uint32_t>> {
             // The first answer is real progress, from 0 to 128. Each later one repeats 128 and
             // counts as a stall, hence the limit plus one.
             return std::pair<std::int32_t, std::uint32_t>{0, 128};
         },
         static_cast<std::size_t>(UPLOAD_MAX_STALLS) + 1},
        {"back and forth",
         [](std::size_t i, std::uint32_t, std::size_t) -> std::optional<std::pair<std::int32_t, std::uint32_t>> {
             // Asks for 128, 0, 128, 0 and so on. The offset does change each time, so a client
             // that compared it only with the previous one would never see a stall.
             return std::pair<std::int32_t, std::uint32_t>{0, i % 2 ? 0u : 128u};
         },
         static_cast<std::size_t>(UPLOAD_MAX_STALLS) + 2},
        {"beyond the end",
         [](std::size_t, std::uint32_t, std::size_t) -> std::optional<std::pair<std::int32_t, std::uint32_t>> {
             // The image has 1000 bytes, so offset 5000 does not exist in it and the upload must
             // end at once. It must not be taken for completion.
             return std::pair<std::int32_t, std::uint32_t>{0, 5000};
         },
         1},
    };
    put(path("fw.bin"), pattern(1000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        requests.clear();
        FirmwareDevice fw;
        fw.answer = c.answer;
        device = [&](const Request& r, MemoryIostream& s) { fw.handle(r, s); };
        QzbpClientApp client(stream, &args);
        EXPECT_FALSE(client.req_firmware(1, path("fw.bin"), 128));
        EXPECT_LE(of("FIRMWARE").size(), c.max_segments);
    }
}

TEST_F(Transfer, UploadFollowsTheDeviceOffsetWithTheRightBytes) {
    // The device asks for the first segment again once; the client sends the
    // file bytes of the offset asked for.
    put(path("fw.bin"), pattern(300));
    FirmwareDevice fw;
    fw.answer = [](std::size_t i, std::uint32_t, std::size_t) -> std::optional<std::pair<std::int32_t, std::uint32_t>> {
        // The second answer asks for offset 0 again. The segments sent are therefore 0, 128, 0,
        // 128 and 256, the last with 44 bytes, which makes the five expected below.
        if (i == 1) return std::pair<std::int32_t, std::uint32_t>{0, 0};
        return std::nullopt;
    };
    device = [&](const Request& r, MemoryIostream& s) { fw.handle(r, s); };
    QzbpClientApp client(stream, &args);
    ASSERT_TRUE(client.req_download_orv_flow_graph(9, path("fw.bin"), 128));
    EXPECT_EQ(fw.received, pattern(300));
    EXPECT_EQ(of("DOWNLOAD_ORV_FLOW_GRAPH").size(), 5u);
}

TEST_F(Transfer, KeyUploadsUseDataSegments) {
    put(path("key"), pattern(40));
    FirmwareDevice fw;
    device = [&](const Request& r, MemoryIostream& s) { fw.handle(r, s); };
    QzbpClientApp client(stream, &args);
    // A key of 40 bytes goes out as 32 and 8 with a segment size of 32, and in one piece with a
    // size of 64.
    ASSERT_TRUE(client.req_firmware_key(path("key"), 32));
    ASSERT_TRUE(client.req_chip_key(path("key"), 64));
    const auto fk = of("FIRMWARE_KEY");
    ASSERT_EQ(fk.size(), 2u);
    const Bytes p = pattern(40);
    // The arguments are total, offset, length and the bytes. The key commands have no id in their
    // segments.
    EXPECT_EQ(fk[1].payload, struct_data_seg("FIRMWARE_KEY").pack(40, 32, 8, ByteView(p.data() + 32, 8)));
    EXPECT_EQ(of("CHIP_KEY").size(), 1u);
}

// An upload without data has no segment that the device could confirm, so it is a failure. An
// empty file in a FILEOPS write succeeds, because its open and close are answered.
TEST_F(Transfer, EmptyFirmwareFailsBeforeSending) {
    put(path("empty"), {});
    QzbpClientApp client(stream, &args);
    EXPECT_FALSE(client.req_firmware(1, path("empty")));
    EXPECT_FALSE(client.req_firmware_key(path("empty"), 64));
    EXPECT_TRUE(requests.empty());
}

TEST_F(Transfer, FirmwareUpgradeEvent) {
    QzbpClientApp client(stream, &args);
    // No request precedes this event: the test feeds it straight into the stream and the client
    // only waits for it.
    stream.feed(event_of("FIRMWARE_UPGRADE", status_payload(0)));
    EXPECT_TRUE(client.wait_firmware_upgrade(1000));
    stream.feed(event_of("FIRMWARE_UPGRADE", status_payload(-211)));
    EXPECT_FALSE(client.wait_firmware_upgrade(1000));
    // Both events have been used up, so this wait runs out and gives false as well.
    EXPECT_FALSE(client.wait_firmware_upgrade(50));
}

TEST_F(Transfer, DeleteDeleteDirAndClear) {
    device = [](const Request& r, MemoryIostream& s) { s.feed(answer_to(r, 0, to_bytes("{\"ok\":1}\0"))); };
    script = [this](const Request& r, MemoryIostream& s) {
        // Deleting a directory is answered twice, first with the wait status and then with an
        // event that brings the final result. The other FILEOPS requests here end with their first
        // answer.
        if (r.name == "FILEOPS" && load_le32(r.payload.data()) == FOPS_DELETE_DIR) {
            s.feed(answer_to(r, QZBP_STATUS_WAIT_ACK));
            s.feed(event_of("FILEOPS", status_payload(0)));
        } else if (r.name == "FILEOPS") {
            s.feed(answer_to(r));
        } else {
            device(r, s);
        }
    };
    QzbpClientApp client(stream, &args);
    EXPECT_TRUE(client.req_fileops_delete("\\x\\y"));
    // The delete also converts a path that begins with a backslash, and the payload is the
    // operation code, the path and a closing zero.
    EXPECT_EQ(requests.back().payload, cat({le32(4), to_bytes("/x/y"), Bytes{0}}));
    EXPECT_TRUE(client.req_fileops_delete_dir("/d", 1000));
    EXPECT_EQ(requests.back().payload, cat({le32(7), to_bytes("/d"), Bytes{0}}));
    const auto cleared = client.req_firmware_clear("{}");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->get_str("json"), "{\"ok\":1}");
}

TEST_F(Transfer, ListingTextBecomesEntries) {
    // The blank line at the end must not become an entry. Sizes stay text at this level.
    dev.listings["/d"] = "f|10|a.txt\nd|0|sub\n\n";
    QzbpClientApp client(stream, &args);
    const auto entries = client.req_fileops_readdirs("/d");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0], (ListingEntry{"f", "10", "a.txt"}));
    EXPECT_EQ((*entries)[1], (ListingEntry{"d", "0", "sub"}));
    // The fake answers this directory with -36, which gives an absent result. A caller can tell it
    // from an empty list.
    EXPECT_FALSE(client.req_fileops_readdirs("/missing"));
}

TEST_F(Transfer, DirectoryCopiesBothWays) {
    const fs::path src = dir / "src";
    put((src / "a.txt").string(), pattern(200));
    put((src / "sub" / "b.txt").string(), pattern(5));
    put((src / "sub" / "deeper" / "c.txt").string(), pattern(7));
    args.set("mtu", Value(168));  // segments of 128
    QzbpClientApp client(stream, &args);
    QzbpFileopsEx ex(client);
    EXPECT_EQ(ex.seg_len(), 128);
    // Depth 2 covers the source directory and the one level below it, so b.txt is copied and
    // c.txt, one level further down, is not.
    ASSERT_TRUE(ex.fileops_write_dir(src.string(), "/dst", 2));
    EXPECT_EQ(dev.files["/dst/a.txt"], pattern(200));
    EXPECT_EQ(dev.files["/dst/sub/b.txt"], pattern(5));
    EXPECT_FALSE(dev.files.count("/dst/sub/deeper/c.txt"));

    // Written out by hand because the fake derives only files from its contents, not
    // subdirectories. The entries "." and ".." must be skipped: following them would visit the
    // same directories again without end.
    dev.listings["/dst"] = "d|0|.\nd|0|..\nf|200|a.txt\nd|0|sub\n";
    dev.listings["/dst/sub"] = "f|5|b.txt\n";
    const fs::path back = dir / "back";
    // A depth of -1 sets no limit, and 0 is the result for success.
    EXPECT_EQ(ex.fileops_read_dir("/dst", back.string(), -1), 0);
    EXPECT_EQ(get((back / "a.txt").string()), pattern(200));
    EXPECT_EQ(get((back / "sub" / "b.txt").string()), pattern(5));

    // Depth 1: the files directly in the directory.
    const fs::path flat = dir / "flat";
    // Without a depth argument only the first level is copied, so `sub` is neither read nor
    // created locally.
    EXPECT_EQ(ex.fileops_read_dir("/dst", flat.string()), 0);
    EXPECT_TRUE(fs::exists(flat / "a.txt"));
    EXPECT_FALSE(fs::exists(flat / "sub"));
}

TEST_F(Transfer, ListingNamesCannotLeadOutsideTheDestination) {
    dev.files["/d/ok"] = pattern(3);
    // These files exist under the paths that plain joining would give, "/d/" plus "../evil" or
    // "/etc/evil". A client that followed such a name would get the data and leave a file for the
    // scan below to find.
    dev.files["/d/../evil"] = pattern(3);
    dev.files["/d//etc/evil"] = pattern(3);
    // The names cover a parent path, an absolute path, "..", ".", backslashes, an empty name and a
    // directory leading upwards; only the last entry is an ordinary file name.
    dev.listings["/d"] = "f|3|../evil\nf|3|/etc/evil\nf|3|..\nf|3|.\nf|3|a\\..\\..\\x\nf|3|\nd|0|../up\nf|3|ok\n";
    // Two levels below the test directory, so that a file written one level too high still lands
    // inside the tree that is scanned.
    const fs::path dst = dir / "inner" / "dst";
    QzbpClientApp client(stream, &args);
    QzbpFileopsEx ex(client);
    // Skipped names do not count as failed files, so the copy still reports success.
    EXPECT_EQ(ex.fileops_read_dir("/d", dst.string(), -1), 0);
    EXPECT_EQ(get((dst / "ok").string()), pattern(3));
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) found.push_back(fs::relative(e.path(), dir).string());
    // Directory iteration has no defined order, so the list is sorted before it is compared.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"inner", "inner/dst", "inner/dst/ok"}));
    // Only the one safe entry was read.
    EXPECT_EQ(fileops(FOPS_OPEN).size(), 1u);
}

TEST_F(Transfer, DirectoryCopyErrorCallbacks) {
    // The listing names two files that the fake does not hold, so the directory is read without
    // trouble and each file then fails to open.
    dev.listings["/d"] = "f|3|missing1\nf|3|missing2\n";
    QzbpClientApp client(stream, &args);
    QzbpFileopsEx ex(client);
    std::vector<std::string> seen;
    const int rc =
        ex.fileops_read_dir("/d", (dir / "out").string(), 1, [&](const std::string& s, const std::string&, int code) {
            seen.push_back(s);
            EXPECT_EQ(code, -1);
            // A value other than 0 from the callback ends the copy and becomes its result;
            // missing2 is therefore never tried.
            return 7;
        });
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(seen, (std::vector<std::string>{"/d/missing1"}));
    // The default callback names each failed file and goes on; the copy
    // then fails with the list of failed files.
    {
        CapturedLines lines;
        // Without a callback the copy goes through both files and returns -1 at the end. The
        // failed paths can then be fetched from the same object.
        EXPECT_EQ(ex.fileops_read_dir("/d", (dir / "out").string()), -1);
        EXPECT_EQ(ex.failed(), (std::vector<std::string>{"/d/missing1", "/d/missing2"}));
        EXPECT_EQ(lines.with("read /d/missing2 to " + (dir / "out" / "missing2").string() + " failed!").size(), 1u);
        EXPECT_EQ(lines.with("2 file(s) failed: /d/missing1, /d/missing2").size(), 1u);
    }
    // A failed listing reaches the caller.
    EXPECT_THROW(ex.fileops_read_dir("/nope", (dir / "out").string()), std::exception);

    CapturedLines lines;
    put((dir / "w" / "x").string(), pattern(1));
    put((dir / "w" / "y").string(), pattern(2));
    // The fake refuses one-byte writes and takes others in full. So x with one byte fails and y
    // with two bytes passes, which shows that one failure does not stop the rest.
    dev.write_take = [](std::size_t offered) { return offered == 1 ? 0 : static_cast<std::int32_t>(offered); };
    EXPECT_FALSE(ex.fileops_write_dir((dir / "w").string(), "/r", 1));
    EXPECT_EQ(lines.with("write " + (dir / "w" / "x").string() + " to /r/x failed!").size(), 1u);
    EXPECT_EQ(lines.with("1 file(s) failed: " + (dir / "w" / "x").string()).size(), 1u);
    // The printed count is 2 although one of the two files failed.
    EXPECT_EQ(lines.with("write_count=2").size(), 1u);
    EXPECT_EQ(dev.files["/r/y"], pattern(2));
    EXPECT_FALSE(ex.fileops_write_dir((dir / "w").string(), "/r", 1,
                                      [](const std::string&, const std::string&, int) { return 1; }));
}

// Uploads carry offsets: after a lost answer the identical segment goes out
// again, and after a rewind the bytes of the offset asked for. A device that
// places segments by offset ends with the file's bytes; one that refuses an
// offset it did not expect ends the upload with false, never with true.
TEST_F(Transfer, UploadAfterLostAnswersAndRewindsNeverDuplicatesOrSkips) {
    using Answer = std::optional<std::pair<std::int32_t, std::uint32_t>>;
    struct Case {
        const char* what;
        // Index of the segment whose answer is withheld, counted from 0 over all segments that
        // arrive, repeated ones included.
        std::size_t lose;
        std::size_t rewind_at;  // answer index that asks for offset 128 again (0: none)
        // With segment 1 lost, a strict device has moved on to offset 256 and refuses the
        // repetition at 128, so the upload ends with false.
        bool strict;            // -60 for an offset other than the one it expects
        bool ok;
    };
    const Case cases[] = {
        {"lost answer", 1, 0, false, true},
        {"rewind, then its answer lost", 3, 3, false, true},
        {"lost answer, then a rewind", 2, 4, false, true},
        {"lost answer at a strict device", 1, 0, true, false},
    };
    // Allows one repetition after a lost answer; the cases lose one answer each, so one is enough.
    args.set("retry", Value(1));
    put(path("fw.bin"), pattern(700));
    for (const auto& c : cases) {
        // The three commands cover both segment layouts.
        for (const char* cmd : {"FIRMWARE", "DOWNLOAD_ORV_FLOW_GRAPH", "CHIP_KEY"}) {
            SCOPED_TRACE(std::string(c.what) + " " + cmd);
            FirmwareDevice fw;
            fw.lose = c.lose;
            std::uint32_t expected = 0;
            fw.answer = [&](std::size_t i, std::uint32_t offset, std::size_t len) -> Answer {
                // Checked before `expected` moves, so the refusal names the offset that is still
                // wanted.
                if (c.strict && offset != expected) return std::pair<std::int32_t, std::uint32_t>{-60, expected};
                expected = static_cast<std::uint32_t>(offset + len);
                // The first segment cannot ask for a rewind, because index 0 stands for no rewind.
                // Otherwise the device now wants offset 128 again, whatever it has stored since.
                if (i == c.rewind_at && c.rewind_at != 0) expected = 128;
                return std::pair<std::int32_t, std::uint32_t>{0, expected};
            };
            device = [&](const Request& r, MemoryIostream& s) { fw.handle(r, s); };
            QzbpClientApp client(stream, &args);
            const std::string name = cmd;
            const bool ok = name == "FIRMWARE"   ? client.req_firmware(1, path("fw.bin"), 128)
                            : name == "CHIP_KEY" ? client.req_chip_key(path("fw.bin"), 128)
                                                 : client.req_download_orv_flow_graph(1, path("fw.bin"), 128);
            EXPECT_EQ(ok, c.ok);
            if (ok) {
                // Compared only after success, since a refused upload leaves part of the image
                // behind.
                EXPECT_EQ(fw.received, pattern(700));
            }
        }
    }
}

// The segment of directory copies fits the device's largest frame and the
// transport's unit, whichever is smaller.
TEST_F(Transfer, DirectoryCopySegmentFitsMfuAndMtu) {
    struct Case {
        // The expected segment is the smaller of the two limits less 40: 512 and 600 give 472,
        // while 1024 and 2048 give 984 in either order.
        long mfu, mtu, seg;
    };
    for (const Case c : {Case{512, 600, 472}, Case{1024, 2048, 984}, Case{1024, 1024, 984}, Case{2048, 1024, 984}}) {
        SCOPED_TRACE(std::to_string(c.mfu) + "/" + std::to_string(c.mtu));
        args.set("mfu", Value(c.mfu));
        args.set("mtu", Value(c.mtu));
        QzbpClientApp client(stream, &args);
        EXPECT_EQ(QzbpFileopsEx(client).seg_len(), c.seg);
    }
    // Exactly the 40 bytes that are taken off, so no data would fit into a segment; the
    // constructor refuses this with an exception.
    args.set("mfu", Value(40));
    QzbpClientApp client(stream, &args);
    EXPECT_THROW(QzbpFileopsEx{client}, ValueError);
}

// A segment whose frames the device cannot take fails before the remote
// file is opened (a write would truncate it), naming both sizes.
TEST_F(Transfer, SegmentTooLargeForTheDeviceFailsBeforeOpening) {
    put(path("w.bin"), pattern(600));
    dev.files["/old.bin"] = pattern(50);
    // A frame is 22 bytes longer than its segment: 560 needs 582, which is over 512. The value
    // must be set before the client is built from these arguments.
    args.set("mfu", Value(512));
    QzbpClientApp client(stream, &args);
    for (const bool write : {true, false}) {
        SCOPED_TRACE(write ? "write" : "read");
        CapturedLines lines;
        requests.clear();
        EXPECT_FALSE(write ? client.req_fileops_write("/old.bin", path("w.bin"), 560)
                           : client.req_fileops_read("/old.bin", path("r.bin"), 560));
        // Not even an OPEN goes out, and this is why the old 50 bytes are still there after the
        // failed write.
        EXPECT_TRUE(requests.empty());
        EXPECT_EQ(
            lines.with("segment of 560 bytes needs frames of 582 bytes, more than the device's largest frame (mfu 512)")
                .size(),
            1u);
        // The failure must name the cause and not look like a device that stays silent.
        EXPECT_EQ(lines.with("no answer").size(), 0u);
    }
    EXPECT_EQ(dev.files["/old.bin"], pattern(50));
    // The largest segment that fits, 490 + 22 = 512, so the limit itself is allowed.
    EXPECT_TRUE(client.req_fileops_write("/old.bin", path("w.bin"), 490));
    EXPECT_EQ(dev.files["/old.bin"], pattern(600));
}

// FILEOPS reads and writes carry no offset: a lost answer whose request the
// device ran anyway skips a read segment or doubles a write segment. The
// transfer then fails naming both sizes; when only the request was lost, the
// retry is harmless and the transfer succeeds with the same bytes.
TEST_F(Transfer, LostAnswerOfAFileSegmentNeverPassesAsSuccess) {
    struct Case {
        bool write;
        // True when the device carried out the request and only its answer was lost, false when
        // the request never arrived.
        bool device_ran_it;
        bool ok;
        const char* message;
    };
    const Case cases[] = {
        {false, true, false, "/f: 172 bytes received, the device lists 300 bytes for it"},
        {false, false, true, ""},
        {true, true, false, "/f: 300 bytes sent, the device lists 428 bytes for it"},
        {true, false, true, ""},
    };
    // With one repetition the client can recover from the loss, and this repetition is what shifts
    // or doubles the data.
    args.set("retry", Value(1));
    put(path("src"), pattern(300));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.write ? "write" : "read") + (c.device_ran_it ? ", ran" : ", lost request"));
        CapturedLines lines;
        dev.files.clear();
        if (!c.write) dev.files["/f"] = pattern(300);
        // Hits the second segment. A read that ran gets 128 bytes and then, on the repetition, the
        // last 44: 172 in all. A write that ran stores 128, 128, 128 again and 44: 428 in all.
        dev.lose_rw = 1;
        // The counter keeps its value from the previous case, and without the reset the loss would
        // hit another segment or none.
        dev.rw_count = 0;
        dev.runs_lost = c.device_ran_it;
        QzbpClientApp client(stream, &args);
        const bool ok =
            c.write ? client.req_fileops_write("/f", path("src")) : client.req_fileops_read("/f", path("dst"));
        EXPECT_EQ(ok, c.ok);
        // All four cases repeat exactly once, so the difference in the result comes only from what
        // the device did with the first request.
        EXPECT_EQ(lines.with("remain_retry=1").size(), 1u);
        if (c.ok) {
            // The copy is on the device after a write and in the local file after a read.
            EXPECT_EQ(c.write ? dev.files["/f"] : get(path("dst")), pattern(300));
        } else EXPECT_EQ(lines.with(c.message).size(), 1u);
    }
}

// A device that keeps answering full segments is stopped at the size its
// listing gives; a device that cannot list the file fails the transfer.
TEST_F(Transfer, ReadStopsAtTheListedSizeAndNeedsIt) {
    dev.files["/f"] = pattern(300);
    // Ignores the real data and always fills the segment asked for, so the device never signals an
    // end by itself.
    dev.read_answer = [](std::int32_t asked, const Bytes&) {
        return cat({le32(static_cast<std::uint32_t>(asked)), pattern(static_cast<std::size_t>(asked))});
    };
    {
        CapturedLines lines;
        QzbpClientApp client(stream, &args);
        EXPECT_FALSE(client.req_fileops_read("/f", path("f")));
        // The total after each read is 128, 256 and 384. Only the third exceeds the listed 300, so
        // the client stops there and, as checked below, still closes the file.
        EXPECT_EQ(fileops(FOPS_READ).size(), 3u);
        EXPECT_EQ(
            lines.with("the device sent more than the 300 bytes it lists for the file (stopped at 384 bytes)").size(),
            1u);
        EXPECT_EQ(dev.closes, 1);
    }
    // Assigning null empties the function, and the fake returns to its normal answers; the
    // failures below then come from the listing alone.
    dev.read_answer = nullptr;
    struct Case {
        const char* listing;  // of "/"; null: the listing fails
        const char* message;
    };
    const Case cases[] = {
        {nullptr, "the listing of / failed"},
        {"f|300|other\nd|0|f\n", "the listing of / has no file f"},
        {"f|3x0|f\n", "the listing gives the size \"3x0\" for f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        CapturedLines lines;
        dev.listings.clear();
        // A null listing makes the request itself fail. The other cases list successfully but
        // without a usable size: a directory named f does not count as the file, and "3x0" is
        // refused as a whole and not read as 3.
        dev.list_fails = !c.listing;
        if (c.listing) dev.listings["/"] = c.listing;
        QzbpClientApp client(stream, &args);
        EXPECT_FALSE(client.req_fileops_read("/f", path("f")));
        EXPECT_EQ(lines.with(c.message).size(), 1u);
    }
    dev.list_fails = false;
    // A write the device cannot list afterwards is not confirmed either.
    put(path("w"), pattern(10));
    dev.listings.clear();
    // An empty text is still a fixed listing, so the request succeeds and names no file. Without
    // it the fake would derive an entry from the file just written, and the write would be
    // confirmed.
    dev.listings["/"] = "";
    QzbpClientApp client(stream, &args);
    CapturedLines lines;
    EXPECT_FALSE(client.req_fileops_write("/w", path("w")));
    EXPECT_EQ(lines.with("the listing of / has no file w").size(), 1u);
}

}  // namespace
}  // namespace qzbp::test
