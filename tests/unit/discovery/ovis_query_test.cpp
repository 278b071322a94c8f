// The Ovis client's discovery loop on a shared medium: how many queries it
// sends, and how its device list stays bounded under a flood of reports.
#include <gtest/gtest.h>

#include <string>

#include "../toolkit/print_capture.hpp"
#include "ovis/ovis_client.hpp"
#include "toolkit/print.hpp"
#include "transport/memory_iostream.hpp"

namespace qzbp {
namespace {

OvisMac mac_of(std::size_t i) {
    return {0x02,
            0x00,
            static_cast<std::uint8_t>(i >> 24),
            static_cast<std::uint8_t>(i >> 16),
            static_cast<std::uint8_t>(i >> 8),
            static_cast<std::uint8_t>(i)};
}

std::size_t queries_in(const std::vector<Bytes>& written) {
    std::size_t n = 0;
    for (const Bytes& w : written) n += w == ovis_packet_make(OVIS_CODE_QUERY);
    return n;
}

// A medium of `count` devices that all answer every query, after the echo of
// the query itself (multicast loops it back).
class AnsweringMedium : public MemoryIostream {
public:
    AnsweringMedium(std::size_t count, bool keepalive = false) : MemoryIostream("medium", 5), keepalive_(keepalive) {
        set_peer([count](ByteView w, MemoryIostream& self) {
            if (w.size() != OVIS_HEADER_LEN || w[3] != OVIS_CODE_QUERY) return;
            self.feed(w);
            for (std::size_t i = 0; i < count; ++i) self.feed(ovis_report_make(mac_of(i), R"({"n": 1})"));
        });
    }
    bool need_keepalive() const override { return keepalive_; }

private:
    bool keepalive_;
};

// Reports of devices not handed out yet are taken before anything is sent:
// one query finds every device that answers it, and the next goes out only
// when the call has to wait (N devices cost N reports a pass, not N * N).
TEST(OvisQuery, OneQueryPerPassWhileReportsWait) {
    AnsweringMedium medium(5);
    OvisClient client(medium);
    for (std::size_t i = 0; i < 5; ++i) {
        const auto d = client.query(500);
        ASSERT_TRUE(d) << i;
        EXPECT_EQ(d->mac, mac_of(i));
    }
    EXPECT_EQ(queries_in(medium.written()), 1u);
    // Nothing new waits: the call queries again, hears only refreshes, and
    // ends empty after its time-out; the pass after that queries once more.
    EXPECT_FALSE(client.query(30));
    EXPECT_EQ(queries_in(medium.written()), 2u);
    EXPECT_FALSE(client.query(30));
    EXPECT_EQ(queries_in(medium.written()), 3u);
    EXPECT_EQ(client.devices.size(), 5u);
}

// A single device: every call that finds nothing waiting queries first, as
// before; the first query goes out before anything is read.
TEST(OvisQuery, SingleDeviceQueriesEveryPass) {
    AnsweringMedium medium(1);
    OvisClient client(medium);
    ASSERT_TRUE(client.query(500));
    ASSERT_EQ(medium.written().size(), 1u);
    EXPECT_FALSE(client.query(20));
    EXPECT_FALSE(client.query(20));
    EXPECT_EQ(queries_in(medium.written()), 3u);
    EXPECT_EQ(medium.written().size(), 3u);
}

// On a stream that needs keep-alive, a pass that takes waiting reports
// still queries once the stream has been silent for the keep-alive time.
TEST(OvisQuery, KeepAliveWhileHandingOutWaitingDevices) {
    AnsweringMedium medium(3, true);
    OvisClient client(medium);
    ASSERT_TRUE(client.query(500));
    ASSERT_TRUE(client.query(500));  // waiting: no query
    EXPECT_EQ(queries_in(medium.written()), 1u);
    client.last_send_time -= OVIS_KEEPALIVE_MS + 1;
    ASSERT_TRUE(client.query(500));
    EXPECT_EQ(queries_in(medium.written()), 2u);
}

struct BoundCase {
    const char* what;
    std::size_t max_devices;
    std::size_t max_bytes;
    std::size_t info_size;  // bytes of service information per report
    std::size_t kept;       // devices the list holds after 50 reports
};

// The list is bounded by count and by bytes; reaching a bound is said once
// at warning level (the default console shows it), and the client counts
// what it turned away.
TEST(OvisQuery, DeviceListBoundedByCountAndBytes) {
    const std::size_t per_device = OVIS_DEVICE_OVERHEAD + 4 * 100;  // 100 bytes of information, as counted
    for (const BoundCase& c : {
             BoundCase{"count bound", 10, OVIS_MAX_DEVICE_BYTES, 100, 10},
             BoundCase{"byte bound", OVIS_MAX_DEVICES, 7 * per_device + 1, 100, 7},
             BoundCase{"neither reached", OVIS_MAX_DEVICES, OVIS_MAX_DEVICE_BYTES, 100, 50},
         }) {
        CapturedLines lines(LEVEL_WARN);
        MemoryIostream stream("mem", 5);
        OvisClient client(stream);
        client.max_devices = c.max_devices;
        client.max_bytes = c.max_bytes;
        const std::string info = "{\"x\": \"" + std::string(c.info_size - 9, 'a') + "\"}";
        ASSERT_EQ(info.size(), c.info_size);
        for (std::size_t i = 0; i < 50; ++i) client.device_update(std::make_shared<OvisDevice>(mac_of(i), info));
        EXPECT_EQ(client.devices.size(), c.kept) << c.what;
        EXPECT_LE(client.bytes_held(), c.max_bytes) << c.what;
        EXPECT_EQ(client.full(), c.kept < 50) << c.what;
        EXPECT_EQ(client.ignored(), 50 - c.kept) << c.what;
        EXPECT_EQ(lines.with("device list of mem full").size(), c.kept < 50 ? 1u : 0u) << c.what;
        // A known device is still refreshed when the list is full.
        client.device_update(std::make_shared<OvisDevice>(mac_of(0), R"({"y": 2})"));
        EXPECT_EQ(client.devices[0]->services->get_int("y"), 2) << c.what;
    }
}

// A refresh that would outgrow the byte bound keeps what the record held.
TEST(OvisQuery, RefreshBeyondTheByteBoundKeepsTheRecord) {
    MemoryIostream stream("mem", 5);
    OvisClient client(stream);
    client.max_bytes = 2 * OVIS_DEVICE_OVERHEAD + 400;
    client.device_update(std::make_shared<OvisDevice>(mac_of(1), R"({"v": 1})"));
    client.device_update(std::make_shared<OvisDevice>(mac_of(1), "{\"v\": \"" + std::string(1000, 'b') + "\"}"));
    EXPECT_EQ(client.devices[0]->services->get_int("v"), 1);
    EXPECT_LE(client.bytes_held(), client.max_bytes);
    EXPECT_FALSE(client.full());
}

// A hostile peer: 10,000 distinct MACs, then one report replayed without
// end. The list stays within its bounds, every call ends by its deadline
// (the test ends at all), and the devices within the bound are handed out.
TEST(OvisQuery, FloodOfReportsStaysBounded) {
    CapturedLines lines(LEVEL_WARN);
    MemoryIostream stream("flood", 5);
    OvisClient client(stream);
    client.max_devices = 4000;
    for (std::size_t i = 0; i < 10000; ++i) stream.feed(ovis_report_make(mac_of(i), R"({"flood": true})"));
    std::size_t handed = 0;
    while (client.query(200)) ++handed;
    EXPECT_EQ(handed, 4000u);
    EXPECT_EQ(client.devices.size(), 4000u);
    EXPECT_EQ(client.ignored(), 6000u);
    EXPECT_LE(client.bytes_held(), client.max_bytes);
    EXPECT_EQ(lines.with("device list of flood full").size(), 1u);

    // One host replaying one report: a reply to every read, so data always
    // waits; the call still ends at its deadline with nothing new.
    const Bytes replay = ovis_report_make(mac_of(1), R"({"again": 1})");
    stream.set_peer([replay](ByteView, MemoryIostream& self) {
        for (int i = 0; i < 200; ++i) self.feed(replay);
    });
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 200; ++k) stream.feed(replay);
        EXPECT_FALSE(client.query(50));
    }
    EXPECT_EQ(client.devices.size(), 4000u);
    EXPECT_LE(client.bytes_held(), client.max_bytes);
}

}  // namespace
}  // namespace qzbp
