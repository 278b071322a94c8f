// Answer forms the device uses only when asked (SimConfig::forms): a write
// that takes part of its segment, uploads that ask for an earlier or a later
// offset, and diagnostics answered without an event.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "protocol/payloads.hpp"
#include "sim_fixture.hpp"

namespace qzbp::sim::testing {
namespace {

Bytes pattern(std::size_t n, unsigned mul) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * mul + i / 251);
    return b;
}

// The uint32 after the status of an answer (a write's length, an upload's
// next offset), or -1.
long word_of(const std::optional<Bytes>& f) {
    const Bytes d = data_of(f);
    if (d.size() < 4) return -1;
    return static_cast<long>(d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<std::uint32_t>(d[3]) << 24));
}

Bytes file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(SimTest, WriteTakeKeepsPartOfTheSegment) {
    cfg.forms.write_take = 100;
    start_logged_in();
    WBuffer open;
    open.write_int32(FOPS_OPEN);
    open.write_int32(FMOD_WRITE);
    open.write_str("/part.bin");
    ASSERT_EQ(client->st("FILEOPS", open.data), 0);
    const Bytes content = pattern(300, 7);
    std::vector<long> taken;
    for (std::size_t off = 0; off < content.size();) {
        WBuffer w;
        w.write_int32(FOPS_WRITE);
        w.write_int32(static_cast<std::int64_t>(content.size() - off));
        w.write_binary(ByteView(content).subspan(off));
        const auto a = client->req("FILEOPS", w.data);
        ASSERT_EQ(status_of(a), 0);
        taken.push_back(word_of(a));
        ASSERT_GT(taken.back(), 0);
        off += static_cast<std::size_t>(taken.back());
    }
    EXPECT_EQ(taken, (std::vector<long>{100, 100, 100}));
    WBuffer small;  // shorter than the take: taken whole
    small.write_int32(FOPS_WRITE);
    small.write_int32(40);
    small.write_binary(Bytes(40, 0xAB));
    EXPECT_EQ(word_of(client->req("FILEOPS", small.data)), 40);
    EXPECT_EQ(client->st("FILEOPS", Bytes{FOPS_CLOSE, 0, 0, 0}), 0);
    Bytes expected = content;
    expected.insert(expected.end(), 40, 0xAB);
    EXPECT_EQ(file_bytes(std::filesystem::path(cfg.root) / "part.bin"), expected);
}

// Sends the segment at each offset the device asks for, as the client does,
// and gives the offsets asked for.
std::vector<long> follow_upload(SimClient& c, const Bytes& image, long seg_len, std::uint16_t id = 3,
                                long stop_at = -1) {
    std::vector<long> asked;
    long offset = 0;
    const auto total = static_cast<long>(image.size());
    while (offset < total && asked.size() < 100 && offset != stop_at) {
        const long len = std::min(seg_len, total - offset);
        const auto a =
            c.req("FIRMWARE", struct_firmware::pack(id, total, offset, len, ByteView(image).subspan(offset, len)));
        if (status_of(a) != 0) break;
        offset = word_of(a);
        asked.push_back(offset);
    }
    return asked;
}

TEST_F(SimTest, UploadRewindAsksForEarlierOffsetsOncePerPoint) {
    cfg.forms.upload_rewind_every = 2;
    cfg.forms.save_uploads = tmp_.string();
    start_logged_in();
    const Bytes image = pattern(1000, 13);
    // The 2nd new segment is asked again (its predecessor started the image),
    // the 4th takes the 3rd back with it.
    EXPECT_EQ(follow_upload(*client, image, 200), (std::vector<long>{200, 200, 400, 600, 400, 600, 800, 1000}));
    EXPECT_EQ(status_of(client->event("FIRMWARE_UPGRADE")), 0);
    EXPECT_EQ(dev->last_upload("FIRMWARE"), image);
    EXPECT_EQ(file_bytes(tmp_ / "02515a000001_FIRMWARE.bin"), image);
}

TEST_F(SimTest, UploadResumeGoesOnWhereTheDeviceStopped) {
    cfg.forms.upload_resume = true;
    cfg.open_access = true;  // two peers upload
    start();
    const Bytes image = pattern(1000, 5);
    EXPECT_EQ(follow_upload(*client, image, 200, 3, 600), (std::vector<long>{200, 400, 600}));
    // Another image (other id) starts from the beginning and ends the unfinished one.
    EXPECT_EQ(follow_upload(*client, image, 200, 4, 400), (std::vector<long>{200, 400}));
    // The same image again, from another peer: the device skips what it holds.
    SimClient other(*dev, "client-b");
    EXPECT_EQ(follow_upload(other, image, 200, 4), (std::vector<long>{400, 600, 800, 1000}));
    EXPECT_EQ(dev->last_upload("FIRMWARE"), image);
    // A first segment that differs from what the device holds starts anew.
    EXPECT_EQ(follow_upload(other, image, 200, 4, 400), (std::vector<long>{200, 400}));
    Bytes changed = image;
    changed[10] ^= 1;
    EXPECT_EQ(follow_upload(other, changed, 200, 4).front(), 200);
    EXPECT_EQ(dev->last_upload("FIRMWARE"), changed);
}

TEST_F(SimTest, DirectDiagnosticsAnswerWithoutEvents) {
    cfg.forms.direct_diag = true;
    start_logged_in();
    EXPECT_EQ(client->st("TEST", to_bytes("hello")), 0);
    const auto got = client->req("TEST", {}, false);
    EXPECT_EQ(status_of(got), 0);
    EXPECT_EQ(text_of(got), "hello");
    WBuffer ms;
    ms.write_uint32(400);
    const auto load = client->req("CPULOAD", ms.data, false);
    EXPECT_EQ(status_of(load), 0);
    EXPECT_EQ(text_of(load).rfind("10,main,42,10.5\n", 0), 0u) << text_of(load);
    EXPECT_FALSE(client->event("TEST", 0.2));
    EXPECT_FALSE(client->event("CPULOAD", 0.2));
}

}  // namespace
}  // namespace qzbp::sim::testing
