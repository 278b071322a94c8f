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
#include "scripted_device.hpp"
#include "toolkit/rbuffer.hpp"
#include "toolkit/wbuffer.hpp"

namespace qzbp::test {
namespace {

namespace fs = std::filesystem;

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

// A device file system for FILEOPS: files by path, one open file.
struct FakeFiles {
    std::map<std::string, Bytes> files;
    std::string open_path;
    int open_mode = -1;
    std::size_t pos = 0;
    int opens = 0;
    int closes = 0;
    int fail_first_opens = 0;  // open answers FILE_REOPEN this many times
    // Overrides of a read answer: extra bytes announced or carried.
    std::function<Bytes(std::int32_t asked, const Bytes& data)> read_answer;
    std::function<std::int32_t(std::size_t offered)> write_take;
    std::map<std::string, std::string> listings;

    void handle(const Request& r, MemoryIostream& s) {
        RBuffer rb(r.payload);
        const std::int32_t op = *rb.read_int32();
        switch (op) {
        case FOPS_OPEN: {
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
            const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(asked), f.size() - pos);
            Bytes data(f.begin() + static_cast<long>(pos), f.begin() + static_cast<long>(pos + n));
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
            f.insert(f.end(), data.begin(), data.begin() + std::clamp<std::int32_t>(took, 0, n));
            s.feed(answer_to(r, 0, le32(static_cast<std::uint32_t>(took))));
            return;
        }
        case FOPS_LIST: {
            const std::string dir = rb.read_str().value_or("");
            const auto it = listings.find(dir);
            if (it == listings.end()) {
                s.feed(answer_to(r, -36));
                return;
            }
            s.feed(answer_to(r, 0, cat({le32(static_cast<std::uint32_t>(it->second.size())), to_bytes(it->second)})));
            return;
        }
        default:
            s.feed(answer_to(r, -22));
        }
    }
};

class Transfer : public ScriptedClient {
protected:
    void SetUp() override {
        ScriptedClient::SetUp();
        std::string tmpl = (fs::temp_directory_path() / "qzbp-client-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        script = [this](const Request& r, MemoryIostream& s) {
            if (r.name == "FILEOPS") dev.handle(r, s);
            else if (device) device(r, s);
        };
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }
    static void put(const std::string& p, const Bytes& content) {
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    static Bytes get(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // FILEOPS requests with operation `op`.
    std::vector<Request> fileops(std::int32_t op) const {
        std::vector<Request> out;
        for (const auto& r : of("FILEOPS"))
            if (r.payload.size() >= 4 && static_cast<std::int32_t>(load_le32(r.payload.data())) == op) out.push_back(r);
        return out;
    }

    fs::path dir;
    FakeFiles dev;
    std::function<void(const Request&, MemoryIostream&)> device;  // other commands
};

TEST_F(Transfer, ReadOfTwoSegmentsTakesThreeReads) {
    dev.files["/data/a.bin"] = pattern(256);
    QzbpClientApp client(stream, &args);
    ASSERT_TRUE(client.req_fileops_read("\\data\\a.bin", path("a.bin")));
    EXPECT_EQ(get(path("a.bin")), pattern(256));
    const auto reads = fileops(FOPS_READ);
    ASSERT_EQ(reads.size(), 3u);
    for (const auto& r : reads) EXPECT_EQ(r.payload, cat({le32(3), le32(128)}));
    EXPECT_EQ(dev.closes, 1);
    // The backslash path went out with slashes.
    EXPECT_EQ(fileops(FOPS_OPEN)[0].payload, cat({le32(0), le32(0), to_bytes("/data/a.bin"), Bytes{0}}));
}

TEST_F(Transfer, RemotePathRule) {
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
    EXPECT_EQ(dev.closes, 2);
    EXPECT_EQ(lines.with("error: open(/f failed, try close and again!)").size(), 1u);
    EXPECT_EQ(get(path("f")), pattern(10));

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
             return cat({le32(static_cast<std::uint32_t>(asked + 1)), pattern(static_cast<std::size_t>(asked + 1))});
         }},
        {"announces more than it carries",
         [](std::int32_t, const Bytes& data) { return cat({le32(static_cast<std::uint32_t>(data.size() + 5)), data}); }},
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
    script = [this](const Request& r, MemoryIostream& s) {
        if (r.name == "FILEOPS" && load_le32(r.payload.data()) == FOPS_READ) s.feed(answer_to(r, -303));
        else dev.handle(r, s);
    };
    QzbpClientApp client(stream, &args);
    EXPECT_FALSE(client.req_fileops_read("/f", path("f")));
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
    std::size_t off = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const Bytes p = pattern(300);
        EXPECT_EQ(writes[i].payload,
                  cat({le32(2), le32(static_cast<std::uint32_t>(sizes[i])),
                       Bytes(p.begin() + static_cast<long>(off), p.begin() + static_cast<long>(off + sizes[i]))}));
        off += sizes[i];
    }
    EXPECT_EQ(dev.files["/w.bin"], pattern(300));
    EXPECT_EQ(fileops(FOPS_OPEN)[0].payload[4], FMOD_WRITE);
    EXPECT_EQ(dev.closes, 1);
}

// Records what a transfer shows on its progress display.
struct RecordingProgress : ProgressDisplay {
    std::vector<std::string> calls;
    std::int64_t done = 0;
    void init(std::optional<std::int64_t> total, std::optional<std::string> desc) override {
        calls.push_back("init " + (total ? std::to_string(*total) : std::string("-")) + " " + desc.value_or(""));
    }
    void update(std::int64_t n) override { done += n; }
    void reset() override { calls.push_back("reset"); }
};

TEST_F(Transfer, TransfersDriveTheProgressDisplay) {
    put(path("w.bin"), pattern(300));
    dev.files["/r/a.bin"] = pattern(200);
    RecordingProgress bar;
    QzbpClientApp client(stream, &args, &bar);
    ASSERT_TRUE(client.req_fileops_write("/w.bin", path("w.bin")));
    EXPECT_EQ(bar.calls, (std::vector<std::string>{"init 300 w.bin", "reset"}));
    EXPECT_EQ(bar.done, 300);
    bar = RecordingProgress();
    ASSERT_TRUE(client.req_fileops_read("/r/a.bin", path("a.bin")));
    EXPECT_EQ(bar.calls, (std::vector<std::string>{"init - a.bin", "reset"}));
    EXPECT_EQ(bar.done, 200);
}

TEST_F(Transfer, WriteTakenZeroClosesAndFails) {
    CapturedLines lines;
    put(path("w.bin"), pattern(300));
    dev.write_take = [](std::size_t) { return 0; };
    QzbpClientApp client(stream, &args);
    EXPECT_FALSE(client.req_fileops_write("/w.bin", path("w.bin")));
    EXPECT_EQ(fileops(FOPS_WRITE).size(), 1u);
    EXPECT_EQ(lines.with("failed @ [128:0]").size(), 1u);
    EXPECT_EQ(dev.closes, 1);
}

TEST_F(Transfer, WritePartlyTakenSendsTheRest) {
    put(path("w.bin"), pattern(300));
    dev.write_take = [](std::size_t offered) { return static_cast<std::int32_t>(std::min<std::size_t>(offered, 100)); };
    QzbpClientApp client(stream, &args);
    ASSERT_TRUE(client.req_fileops_write("/w.bin", path("w.bin")));
    EXPECT_EQ(dev.files["/w.bin"], pattern(300));
    // 128 -> 100 + 28, 128 -> 100 + 28, 44.
    EXPECT_EQ(fileops(FOPS_WRITE).size(), 5u);
}

TEST_F(Transfer, WriteTakingMoreThanOfferedFails) {
    put(path("w.bin"), pattern(10));
    dev.write_take = [](std::size_t offered) { return static_cast<std::int32_t>(offered + 1); };
    QzbpClientApp client(stream, &args);
    EXPECT_FALSE(client.req_fileops_write("/w.bin", path("w.bin")));
}

TEST_F(Transfer, WriteOfAMissingLocalFileSendsNothing) {
    QzbpClientApp client(stream, &args);
    EXPECT_FALSE(client.req_fileops_write("/w.bin", path("missing")));
    EXPECT_TRUE(requests.empty());
}

TEST_F(Transfer, EmptyFileOpensAndCloses) {
    put(path("empty"), {});
    QzbpClientApp client(stream, &args);
    EXPECT_TRUE(client.req_fileops_write("/empty", path("empty")));
    EXPECT_TRUE(fileops(FOPS_WRITE).empty());
    EXPECT_EQ(dev.closes, 1);
    EXPECT_TRUE(dev.files.count("/empty"));
}

// A firmware device: answers every segment with the offset it wants next.
struct FirmwareDevice {
    Bytes received;
    std::function<std::optional<std::pair<std::int32_t, std::uint32_t>>(std::size_t index, std::uint32_t offset,
                                                                        std::size_t len)>
        answer;  // (status, next offset) overrides
    std::size_t count = 0;

    void handle(const Request& r, MemoryIostream& s) {
        RBuffer rb(r.payload);
        const std::uint32_t total = *rb.read_uint32();
        const std::uint32_t offset = *rb.read_uint32();
        std::uint32_t len = 0;
        if (r.name == "FIRMWARE" || r.name == "DOWNLOAD_ORV_FLOW_GRAPH") {
            rb.read_uint16();
            len = *rb.read_uint16();
        } else {
            len = *rb.read_uint32();
        }
        const Bytes data = *rb.read_len(len);
        (void)total;
        if (received.size() < offset + len) received.resize(offset + len);
        std::copy(data.begin(), data.end(), received.begin() + offset);
        std::int32_t status = 0;
        std::uint32_t next = offset + len;
        if (answer) {
            if (const auto o = answer(count, offset, len)) std::tie(status, next) = *o;
        }
        ++count;
        s.feed(answer_to(r, status, le32(next)));
    }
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
    EXPECT_EQ(segs[0].payload, struct_firmware::pack(3, 1000, 0, 512, ByteView(p.data(), 512)));
    EXPECT_EQ(segs[1].payload, struct_firmware::pack(3, 1000, 512, 488, ByteView(p.data() + 512, 488)));
    EXPECT_EQ(fw.received, p);
}

TEST_F(Transfer, UploadsEndOnAFailureStatusOrAMisbehavingOffset) {
    struct Case {
        const char* what;
        std::function<std::optional<std::pair<std::int32_t, std::uint32_t>>(std::size_t, std::uint32_t, std::size_t)>
            answer;
        std::size_t max_segments;
    };
    const Case cases[] = {
        {"-60 on the second segment",
         [](std::size_t i, std::uint32_t o, std::size_t l) -> std::optional<std::pair<std::int32_t, std::uint32_t>> {
             if (i == 1) return std::pair<std::int32_t, std::uint32_t>{-60, static_cast<std::uint32_t>(o + l)};
             return std::nullopt;
         },
         2},
        {"always the same offset",
         [](std::size_t, std::uint32_t, std::size_t) -> std::optional<std::pair<std::int32_t, std::uint32_t>> {
             return std::pair<std::int32_t, std::uint32_t>{0, 128};
         },
         static_cast<std::size_t>(UPLOAD_MAX_STALLS) + 1},
        {"back and forth",
         [](std::size_t i, std::uint32_t, std::size_t) -> std::optional<std::pair<std::int32_t, std::uint32_t>> {
             return std::pair<std::int32_t, std::uint32_t>{0, i % 2 ? 0u : 128u};
         },
         static_cast<std::size_t>(UPLOAD_MAX_STALLS) + 2},
        {"beyond the end",
         [](std::size_t, std::uint32_t, std::size_t) -> std::optional<std::pair<std::int32_t, std::uint32_t>> {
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
    ASSERT_TRUE(client.req_firmware_key(path("key"), 32));
    ASSERT_TRUE(client.req_chip_key(path("key"), 64));
    const auto fk = of("FIRMWARE_KEY");
    ASSERT_EQ(fk.size(), 2u);
    const Bytes p = pattern(40);
    EXPECT_EQ(fk[1].payload, struct_data_seg("FIRMWARE_KEY").pack(40, 32, 8, ByteView(p.data() + 32, 8)));
    EXPECT_EQ(of("CHIP_KEY").size(), 1u);
}

TEST_F(Transfer, EmptyFirmwareFailsBeforeSending) {
    put(path("empty"), {});
    QzbpClientApp client(stream, &args);
    EXPECT_FALSE(client.req_firmware(1, path("empty")));
    EXPECT_FALSE(client.req_firmware_key(path("empty"), 64));
    EXPECT_TRUE(requests.empty());
}

TEST_F(Transfer, FirmwareUpgradeEvent) {
    QzbpClientApp client(stream, &args);
    stream.feed(event_of("FIRMWARE_UPGRADE", status_payload(0)));
    EXPECT_TRUE(client.wait_firmware_upgrade(1000));
    stream.feed(event_of("FIRMWARE_UPGRADE", status_payload(-211)));
    EXPECT_FALSE(client.wait_firmware_upgrade(1000));
    EXPECT_FALSE(client.wait_firmware_upgrade(50));
}

TEST_F(Transfer, DeleteDeleteDirAndClear) {
    device = [](const Request& r, MemoryIostream& s) { s.feed(answer_to(r, 0, to_bytes("{\"ok\":1}\0"))); };
    script = [this](const Request& r, MemoryIostream& s) {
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
    EXPECT_EQ(requests.back().payload, cat({le32(4), to_bytes("/x/y"), Bytes{0}}));
    EXPECT_TRUE(client.req_fileops_delete_dir("/d", 1000));
    EXPECT_EQ(requests.back().payload, cat({le32(7), to_bytes("/d"), Bytes{0}}));
    const auto cleared = client.req_firmware_clear("{}");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->get_str("json"), "{\"ok\":1}");
}

TEST_F(Transfer, ListingTextBecomesEntries) {
    dev.listings["/d"] = "f|10|a.txt\nd|0|sub\n\n";
    QzbpClientApp client(stream, &args);
    const auto entries = client.req_fileops_readdirs("/d");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0], (ListingEntry{"f", "10", "a.txt"}));
    EXPECT_EQ((*entries)[1], (ListingEntry{"d", "0", "sub"}));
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
    ASSERT_TRUE(ex.fileops_write_dir(src.string(), "/dst", 2));
    EXPECT_EQ(dev.files["/dst/a.txt"], pattern(200));
    EXPECT_EQ(dev.files["/dst/sub/b.txt"], pattern(5));
    EXPECT_FALSE(dev.files.count("/dst/sub/deeper/c.txt"));

    dev.listings["/dst"] = "d|0|.\nd|0|..\nf|200|a.txt\nd|0|sub\n";
    dev.listings["/dst/sub"] = "f|5|b.txt\n";
    const fs::path back = dir / "back";
    EXPECT_EQ(ex.fileops_read_dir("/dst", back.string(), -1), 0);
    EXPECT_EQ(get((back / "a.txt").string()), pattern(200));
    EXPECT_EQ(get((back / "sub" / "b.txt").string()), pattern(5));

    // Depth 1: the files directly in the directory.
    const fs::path flat = dir / "flat";
    EXPECT_EQ(ex.fileops_read_dir("/dst", flat.string()), 0);
    EXPECT_TRUE(fs::exists(flat / "a.txt"));
    EXPECT_FALSE(fs::exists(flat / "sub"));
}

TEST_F(Transfer, ListingNamesCannotLeadOutsideTheDestination) {
    dev.files["/d/ok"] = pattern(3);
    dev.files["/d/../evil"] = pattern(3);
    dev.files["/d//etc/evil"] = pattern(3);
    dev.listings["/d"] = "f|3|../evil\nf|3|/etc/evil\nf|3|..\nf|3|.\nf|3|a\\..\\..\\x\nf|3|\nd|0|../up\nf|3|ok\n";
    const fs::path dst = dir / "inner" / "dst";
    QzbpClientApp client(stream, &args);
    QzbpFileopsEx ex(client);
    EXPECT_EQ(ex.fileops_read_dir("/d", dst.string(), -1), 0);
    EXPECT_EQ(get((dst / "ok").string()), pattern(3));
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) found.push_back(fs::relative(e.path(), dir).string());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"inner", "inner/dst", "inner/dst/ok"}));
    // Only the one safe entry was read.
    EXPECT_EQ(fileops(FOPS_OPEN).size(), 1u);
}

TEST_F(Transfer, DirectoryCopyErrorCallbacks) {
    dev.listings["/d"] = "f|3|missing1\nf|3|missing2\n";
    QzbpClientApp client(stream, &args);
    QzbpFileopsEx ex(client);
    std::vector<std::string> seen;
    const int rc = ex.fileops_read_dir("/d", (dir / "out").string(), 1,
                                       [&](const std::string& s, const std::string&, int code) {
                                           seen.push_back(s);
                                           EXPECT_EQ(code, -1);
                                           return 7;
                                       });
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(seen, (std::vector<std::string>{"/d/missing1"}));
    // The default callback goes on.
    EXPECT_EQ(ex.fileops_read_dir("/d", (dir / "out").string()), 0);
    // A failed listing reaches the caller.
    EXPECT_THROW(ex.fileops_read_dir("/nope", (dir / "out").string()), std::exception);

    CapturedLines lines;
    put((dir / "w" / "x").string(), pattern(1));
    dev.write_take = [](std::size_t) { return 0; };
    EXPECT_TRUE(ex.fileops_write_dir((dir / "w").string(), "/r", 1));
    EXPECT_EQ(lines.with("write " + (dir / "w" / "x").string() + " to /r/x failed!").size(), 1u);
    EXPECT_FALSE(ex.fileops_write_dir((dir / "w").string(), "/r", 1,
                                      [](const std::string&, const std::string&, int) { return 1; }));
}

}  // namespace
}  // namespace qzbp::test
