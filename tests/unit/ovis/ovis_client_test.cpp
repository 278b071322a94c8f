#include <gtest/gtest.h>

#include "ovis/iostream_ovis.hpp"
#include "ovis/ovis_client.hpp"
#include "ovis/ovis_client_app.hpp"
#include "../toolkit/print_capture.hpp"
#include "../transport/netns_peer.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/time.hpp"
#include "transport/memory_iostream.hpp"

namespace qzbp {
namespace {

using netns::ovis_raw_packet;
using netns::ovis_report;

const OvisMac MAC_A{0x02, 0x11, 0x22, 0x0A, 0x0B, 0x0C};
const OvisMac MAC_B{0x02, 0x11, 0x22, 0x0A, 0x0B, 0x0D};

Bytes data_from(const OvisMac& mac, const Bytes& payload) { return ovis_raw_packet(OVIS_CODE_DATA, mac, payload); }

TEST(OvisPacket, QueryAndDataBytes) {
    EXPECT_EQ(ovis_packet_make(OVIS_CODE_QUERY),
              (Bytes{0xEE, 0x4E, 0xAE, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(ovis_packet_make(OVIS_CODE_DATA, MAC_A, Bytes{1, 2, 3}),
              (Bytes{0xEE, 0x4E, 0xAE, 0x0A, 0x02, 0x11, 0x22, 0x0A, 0x0B, 0x0C, 0x03, 0x00, 1, 2, 3}));
    EXPECT_THROW(ovis_packet_make(OVIS_CODE_REPORT, MAC_A), Error);
    EXPECT_THROW(ovis_packet_make(OVIS_CODE_DATA, MAC_A, Bytes(0x10000)), ValueError);
}

TEST(OvisPacket, HeaderDecodeNeedsExactlyTwelveBytesWithTags) {
    const Bytes good = ovis_packet_make(OVIS_CODE_DATA, MAC_B, Bytes(0x0102));
    const auto h = ovis_header_decode(ByteView(good.data(), 12));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->code, OVIS_CODE_DATA);
    EXPECT_EQ(h->mac, MAC_B);
    EXPECT_EQ(h->length, 0x0102);
    Bytes bad_tag(good.begin(), good.begin() + 12);
    bad_tag[2] = 0xAF;
    for (const Bytes& b : {Bytes(good.begin(), good.begin() + 11), Bytes(good.begin(), good.begin() + 13), bad_tag})
        EXPECT_FALSE(ovis_header_decode(b));
}

TEST(OvisDevice, MacHexAndServices) {
    OvisDevice d(MAC_A, R"({"name": "gw", "mfu": 512})");
    EXPECT_EQ(d.mac_hex(" "), "02 11 22 0a 0b 0c");
    EXPECT_EQ(d.mac_hex(":"), "02:11:22:0a:0b:0c");
    EXPECT_EQ(d.mac_hex(""), "0211220a0b0c");
    ASSERT_TRUE(d.services);
    EXPECT_EQ(d.services->get_int("mfu"), 512);
    EXPECT_FALSE(OvisDevice(MAC_A).services);
    EXPECT_THROW(OvisDevice(Bytes{1, 2, 3, 4, 5}), ValueError);
    EXPECT_ANY_THROW(OvisDevice(MAC_A, "{not json"));
    // A bare JSON text must never be taken as a file to load.
    EXPECT_THROW(OvisDevice(MAC_A, "\"/etc/passwd\""), ValueError);
}

class OvisMemory : public ::testing::Test {
protected:
    MemoryIostream stream{"mem", 5};
    OvisClient client{stream};
};

TEST_F(OvisMemory, PacketsGoOutInMtuPiecesWithinMfu) {
    OvisClient big(stream, 1024, 2048);
    OvisDevice dev(MAC_A);
    big.send_data(dev, Bytes(1500 - OVIS_HEADER_LEN, 0x55));
    const auto w = stream.written();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].size(), 1024u);
    EXPECT_EQ(w[1].size(), 476u);
    EXPECT_EQ(ovis_header_decode(ByteView(w[0].data(), 12))->length, 1488);

    stream.clear_written();
    OvisClient small(stream, 1024, 1024);
    EXPECT_THROW(small.send_data(dev, Bytes(1500 - OVIS_HEADER_LEN)),
                 FrameSizeError);           // a local mistake, never retried
    EXPECT_TRUE(stream.written().empty());  // rejected before anything was written
}

TEST_F(OvisMemory, QueryHandsOutDevicesOnePerCallAndReportsRefresh) {
    stream.set_peer([](ByteView w, MemoryIostream& self) {
        if (w.size() == OVIS_HEADER_LEN && w[3] == OVIS_CODE_QUERY) {
            self.feed(w);  // the multicast echo of our own query
            self.feed(ovis_report(MAC_A, R"({"name": "a", "v": 1})"));
            self.feed(ovis_report(MAC_B, R"({"name": "b"})"));
        }
    });
    const auto first = client.query(500);
    const auto second = client.query(500);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->mac, MAC_A);
    EXPECT_EQ(second->mac, MAC_B);
    // The third query hears both again: nothing new, so null after the time-out.
    stream.set_peer([](ByteView, MemoryIostream& self) { self.feed(ovis_report(MAC_A, R"({"name": "a", "v": 2})")); });
    EXPECT_FALSE(client.query(60));
    ASSERT_EQ(client.devices.size(), 2u);
    EXPECT_EQ(client.devices[0]->services->get_int("v"), 2);
    EXPECT_EQ(client.devices[0]->serv_info, R"({"name": "a", "v": 2})");
}

// At the end of a scan: what already came is taken in without a query and
// counts as waiting; a stream that still holds data when the time is up says so.
TEST_F(OvisMemory, TakeWaitingReadsWhatCameWithoutAQuery) {
    EXPECT_FALSE(client.take_waiting(0));  // nothing came
    stream.feed(ovis_report(MAC_A, R"({"name": "a"})"));
    stream.feed(ovis_report(MAC_B, R"({"name": "b"})"));
    EXPECT_FALSE(client.take_waiting(1000));
    EXPECT_EQ(client.waiting(), 2u);
    EXPECT_TRUE(stream.written().empty());  // no query went out
    stream.feed(ovis_report(MAC_A, R"({"name": "a"})"));
    EXPECT_TRUE(client.take_waiting(-1));  // no time left: the report stays unread
    EXPECT_EQ(client.waiting(), 2u);
}

TEST_F(OvisMemory, ReportMacRecord) {
    Bytes rec(OVIS_REPORT_MAC_LEN, 0);
    std::copy_n("qzbp", 4, rec.begin());
    std::copy(MAC_B.begin(), MAC_B.end(), rec.begin() + 32);
    std::copy_n("gateway", 7, rec.begin() + 38);
    OvisHeader h{OVIS_CODE_REPORT_MAC, MAC_B, OVIS_REPORT_MAC_LEN};
    client.report_packet_handle(h, rec);
    ASSERT_EQ(client.devices.size(), 1u);
    EXPECT_EQ(client.devices[0]->name, "gateway");
    EXPECT_EQ(client.devices[0]->protocol, "qzbp");

    rec.pop_back();
    h.length = 71;
    try {
        client.report_packet_handle(h, rec);
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "OVIS_CODE_REPORT_MAC: data size 71 mismatch! require 72.");
    }
    // A report too short to hold a MAC is ignored; other codes too.
    client.report_packet_handle(OvisHeader{OVIS_CODE_REPORT, MAC_A, 3}, Bytes{1, 2, 3});
    client.report_packet_handle(OvisHeader{OVIS_CODE_DATA, MAC_A, 1}, Bytes{1});
    EXPECT_EQ(client.devices.size(), 1u);
}

// One faulty device, or a stray datagram, on a shared medium: its malformed
// report is dropped with a warning naming it, and the others still count.
TEST_F(OvisMemory, MalformedReportsAreDroppedAndTheQueryGoesOn) {
    const OvisMac BAD{0x02, 0x11, 0x22, 0x0A, 0x0B, 0x0E};
    Bytes short_record(40, 0);
    std::copy(BAD.begin(), BAD.end(), short_record.begin() + 32);
    const std::vector<std::pair<const char*, Bytes>> cases{
        {"information that is not JSON", ovis_report(BAD, R"({"qzbps_server": not json)")},
        {"a bare JSON text", ovis_report(BAD, R"("just text")")},
        {"a MAC record of 40 bytes", ovis_raw_packet(OVIS_CODE_REPORT_MAC, BAD, short_record)},
    };
    for (const auto& [what, bad] : cases) {
        MemoryIostream s{"shared-medium", 5};
        OvisClient c{s};
        s.set_peer([&bad = bad](ByteView w, MemoryIostream& self) {
            if (w.size() != OVIS_HEADER_LEN || w[3] != OVIS_CODE_QUERY) return;
            self.feed(bad);
            self.feed(ovis_report(MAC_A, R"({"name": "a"})"));
        });
        CapturedLines lines(LEVEL_WARN);
        std::shared_ptr<OvisDevice> found;
        EXPECT_NO_THROW(found = c.query(500)) << what;
        ASSERT_TRUE(found) << what;
        EXPECT_EQ(found->mac, MAC_A) << what;
        EXPECT_EQ(c.devices.size(), 1u) << what;
        const auto warned = lines.with("malformed report");
        ASSERT_EQ(warned.size(), 1u) << what;
        EXPECT_NE(warned[0].find("02 11 22 0a 0b 0e in shared-medium"), std::string::npos) << warned[0];
    }
    // the data tunnel takes reports on the way the same way
    OvisDevice a(MAC_A);
    stream.feed(ovis_report(BAD, "{oops"));
    stream.feed(data_from(MAC_A, {1, 2, 3}));
    client.last_send_time = time_now_ms();
    EXPECT_EQ(client.recv_data(a, 1000), (Bytes{1, 2, 3}));
}

TEST_F(OvisMemory, RecvDataSkipsOtherDevicesGarbageAndReports) {
    OvisDevice a(MAC_A);
    stream.feed(data_from(MAC_B, {9, 9, 9}));
    stream.feed(Bytes{0x00, 0xEE, 0x4E, 0x13, 0x37});  // garbage with a false start
    stream.feed(ovis_report(MAC_B, R"({"name": "b"})"));
    stream.feed(data_from(MAC_A, {1, 2, 3}));
    stream.feed(data_from(MAC_A, {4}));
    client.last_send_time = time_now_ms();
    EXPECT_EQ(client.recv_data(a, 1000), (Bytes{1, 2, 3}));
    EXPECT_EQ(client.devices.size(), 1u);  // the report was taken on the way
    EXPECT_EQ(client.recv_data(a, 1000), (Bytes{4}));
    EXPECT_EQ(stream.available(), 0u);
}

TEST_F(OvisMemory, RecvDataFailuresAreBoundedAndClear) {
    OvisDevice a(MAC_A);
    client.last_send_time = time_now_ms();
    // Nothing at all: the hunt's time-out error.
    try {
        client.recv_data(a, 30);
        FAIL() << "no error";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "name=(mem) rlen=12 rdata=0, ms=30");
    }
    // A length that lies: the payload read times out; nothing is kept.
    Bytes lying = data_from(MAC_A, {1, 2, 3, 4});
    lying[10] = 0xFF;
    lying[11] = 0xFF;
    stream.feed(lying);
    EXPECT_THROW(client.recv_data(a, 50), TimeoutError);
    EXPECT_EQ(stream.available(), 0u);
}

// A stream that asks for keep-alive traffic, like UDP.
class KeepAliveMemory : public MemoryIostream {
public:
    using MemoryIostream::MemoryIostream;
    bool need_keepalive() const override { return true; }
};

TEST(OvisKeepAlive, QueryAfterFiveSilentSeconds) {
    KeepAliveMemory stream("mem", 5);
    OvisClient client(stream);
    OvisDevice a(MAC_A);
    stream.feed(data_from(MAC_A, {7}));
    client.last_send_time = time_now_ms() - 4000;
    EXPECT_EQ(client.recv_data(a, 500), (Bytes{7}));
    EXPECT_TRUE(stream.written().empty());
    stream.feed(data_from(MAC_A, {8}));
    client.last_send_time = time_now_ms() - 5001;
    EXPECT_EQ(client.recv_data(a, 500), (Bytes{8}));
    ASSERT_EQ(stream.written().size(), 1u);
    EXPECT_EQ(stream.written()[0], ovis_packet_make(OVIS_CODE_QUERY));
}

TEST_F(OvisMemory, QueryResynchronisesAndSurvivesLyingLengths) {
    Bytes junk{0x01, 0x02, 0x03, 0x04, 0x05};
    Bytes pkt = ovis_report(MAC_A, R"({"n": 1})");
    junk.insert(junk.end(), pkt.begin(), pkt.end());
    stream.feed(junk);  // garbage before a packet, in one arrival
    const auto d = client.query(200);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mac, MAC_A);

    Bytes lying = ovis_report(MAC_B, "{}");
    lying[10] = 0xFF;
    lying[11] = 0xFF;
    stream.feed(lying);
    EXPECT_FALSE(client.query(50));
    EXPECT_EQ(client.devices.size(), 1u);
    EXPECT_EQ(stream.available(), 0u);
}

// A BLE module or a serial line hands a report over in pieces, the later
// ones arriving after the first read of the payload.
TEST_F(OvisMemory, QueryGathersAReportArrivingInPieces) {
    const Bytes pkt = ovis_report(MAC_A, R"({"name": "a piece at a time"})");
    stream.feed(ByteView(pkt.data(), 20));
    stream.feed(ByteView(pkt.data() + 20, 10), 30);
    stream.feed(ByteView(pkt.data() + 30, pkt.size() - 30), 60);
    const auto d = client.query(500);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mac, MAC_A);
    EXPECT_EQ(d->serv_info, R"({"name": "a piece at a time"})");
}

TEST_F(OvisMemory, DeviceListIsBounded) {
    for (std::size_t i = 0; i < OVIS_MAX_DEVICES + 10; ++i) {
        OvisMac mac{0x02,
                    0,
                    0,
                    static_cast<std::uint8_t>(i >> 16),
                    static_cast<std::uint8_t>(i >> 8),
                    static_cast<std::uint8_t>(i)};
        client.device_update(std::make_shared<OvisDevice>(mac));
    }
    EXPECT_EQ(client.devices.size(), OVIS_MAX_DEVICES);
}

TEST_F(OvisMemory, TunnelStreamReadsAtMostOnePacketPerCall) {
    auto dev = std::make_shared<OvisDevice>(MAC_A);
    IostreamOvis tunnel(client, dev);
    tunnel.write(Bytes{0x10, 0x20});
    EXPECT_EQ(stream.written().back(), ovis_packet_make(OVIS_CODE_DATA, MAC_A, Bytes{0x10, 0x20}));

    stream.feed(data_from(MAC_A, {1, 2, 3}));
    stream.feed(data_from(MAC_A, {4, 5, 6}));
    EXPECT_EQ(tunnel.read_len(5, 500), (Bytes{1, 2, 3}));  // fewer: only one packet
    EXPECT_EQ(*tunnel.read(1), (Bytes{4}));
    EXPECT_EQ(*tunnel.read(2), (Bytes{5, 6}));
    stream.feed(data_from(MAC_A, {7}));
    tunnel.flush_input();
    EXPECT_EQ(stream.available(), 0u);
    tunnel.close();
    EXPECT_THROW(tunnel.write(Bytes{1}), ConnectionError);
}

TEST_F(OvisMemory, AppRequestAndRun) {
    OvisClientApp app(client, 80);
    stream.set_peer([](ByteView w, MemoryIostream& self) {
        if (w[3] == OVIS_CODE_QUERY)
            self.feed(ovis_report(MAC_B, R"({"name": "dev", "services": [{"name": "qzbps", "protocol": "udp",
                                                      "addrinfo": "224.0.0.127:8889"}]})"));
        else self.feed(data_from(MAC_A, to_bytes(std::string("pong\0tail", 9))));
    });
    app.run();
    ASSERT_EQ(client.devices.size(), 1u);
    EXPECT_EQ(app.req(OvisDevice(MAC_A), "ping"), "pong");
    app.list();
}

}  // namespace
}  // namespace qzbp
