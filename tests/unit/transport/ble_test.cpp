// The BLE transport against the fake BlueZ (qzbps-bluez) on a private D-Bus
// started by each test: scanning, connecting, the stream, the write queue,
// and modules that misbehave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../toolkit/print_capture.hpp"
#include "ovis/ovis_client.hpp"
#include "fake_bluez_bus.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/time.hpp"
#include "ble/ble_scanner_iter.hpp"
#include "ble/ble_tp_client.hpp"
#include "transport/iostream_gen.hpp"
#include "ble/mirel_iostream.hpp"

namespace qzbp {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr const char* M1 = "C0:00:00:00:00:01";
constexpr const char* M2 = "C0:00:00:00:00:02";

std::string module(const std::string& address, const std::string& settings = "") {
    return settings.empty() ? address : address + "," + settings;
}

class Ble : public ::testing::Test {
protected:
    void start(std::vector<std::string> modules, std::vector<std::string> extra = {}) {
        std::vector<std::string> options{"--open-access", "--adv-interval-ms", "50"};
        for (auto& m : modules) {
            options.push_back("--module");
            options.push_back(m);
        }
        options.insert(options.end(), extra.begin(), extra.end());
        bus = std::make_unique<testing::FakeBluezBus>(QZBPS_BLUEZ_PATH, options);
        ASSERT_TRUE(bus->ok()) << "the fake BlueZ did not start: " << bus->output();
    }
    // Waits (bounded) until `cond` holds.
    template <typename F>
    static bool eventually(F cond, double ms = 10000) {
        const double end = time_now_ms() + ms;
        while (!cond()) {
            if (time_now_ms() > end) return false;
            sleep_ms(2);
        }
        return true;
    }

    std::unique_ptr<testing::FakeBluezBus> bus;
};

std::vector<std::string> scan_names(BleScannerIter& scan) {
    std::vector<std::string> names;
    while (auto d = scan.next()) names.push_back(d->display_name());
    return names;
}

TEST_F(Ble, ScanWithFragmentsListsMatchingNamedDevicesOnce) {
    start({module(M1, "name=DEV-01"), module(M2, "name=Modbus-2"), module("C0:00:00:00:00:03"),
           module("C0:00:00:00:00:04", "name=Sensor")});
    CapturedLines lines;
    BleScannerIter scan(1, {"dev", "MOD", ""});
    EXPECT_THAT(scan_names(scan), UnorderedElementsAre("DEV-01", "Modbus-2"));
    EXPECT_EQ(lines.with("rssi=").size(), 2u);
}

TEST_F(Ble, ScanWithoutFragmentsListsEveryDeviceWithItsData) {
    start({module(M1, "name=DEV-01,mfg=004c:0a0B"), module("C0:00:00:00:00:03")});
    BleScannerIter scan(1);
    std::vector<BleDevice> found;
    while (auto d = scan.next()) found.push_back(*d);
    ASSERT_EQ(found.size(), 2u);
    for (const auto& d : found) {
        if (d.address == M1) {
            EXPECT_EQ(d.text(), "C0:00:00:00:00:01: DEV-01");
            ASSERT_EQ(d.manufacturer_data.size(), 1u);
            EXPECT_EQ(d.manufacturer_data[0].first, 0x004c);
            EXPECT_EQ(hex_str(d.manufacturer_data[0].second), "0a0b");
        } else {
            EXPECT_FALSE(d.name);
            EXPECT_EQ(d.display_name(), "C0:00:00:00:00:03");
            EXPECT_TRUE(d.manufacturer_data.empty());
        }
    }
}

TEST_F(Ble, ScanFindingNothingEndsWhenItsTimeIsUp) {
    start({module(M1, "name=Sensor")});
    BleScannerIter scan(0.5, {"zzz"});
    EXPECT_FALSE(scan.next());
    EXPECT_TRUE(scan.finished());
}

TEST_F(Ble, ScanWithoutBlueZEndsWithAClearError) {
    start({module(M1, "name=DEV-01")});
    bus->stop_bluez();
    CapturedLines lines;
    BleScannerIter scan(5);
    EXPECT_FALSE(scan.next());
    EXPECT_THAT(lines.with("BLE scan:"), ::testing::Not(::testing::IsEmpty()));
}

TEST(BleNames, PatternsSplitAtSemicolonsWithoutEmptyOnes) {
    EXPECT_THAT(ble_name_patterns("dev;mod;;"), ::testing::ElementsAre("dev", "mod"));
    EXPECT_TRUE(ble_name_patterns("").empty());
}

TEST_F(Ble, AnAddressNotAdvertisingIsNotFound) {
    start({module(M1, "name=DEV-01")});
    try {
        BLETPClient c("C0:00:00:00:00:99", MIREL_CHAR_READ_UUID, MIREL_CHAR_WRITE_UUID, 0.5);
        FAIL() << "constructed";
    } catch (const ConnectionError& e) {
        EXPECT_STREQ(e.what(), "Not found BLE device: C0:00:00:00:00:99");
    }
}

// The stream by address and by scanned record, with and without write
// responses: an Ovis query through it finds the device behind the module.
TEST_F(Ble, StreamCarriesOvisBothWays) {
    start({module(M1, "name=M1"), module(M2, "name=M2")});
    {
        CapturedLines lines;
        MirelIostream s(M1);
        EXPECT_EQ(s.iname(), "BLE(M1, response=False)");
        ASSERT_TRUE(s.is_connected());
        EXPECT_EQ(s.client().mtu(), 247);
        EXPECT_EQ(lines.with("connected with M1 mtu=247").size(), 1u);
        EXPECT_FALSE(s.need_keepalive());
        OvisClient ovis(s);
        const auto dev = ovis.query(3000);
        ASSERT_TRUE(dev);
        EXPECT_EQ(dev->mac_hex(" "), "02 51 5a 00 10 01");
    }
    BleScannerIter scan(0.5, {"m2"});
    const auto found = scan.next();
    ASSERT_TRUE(found);
    MirelIostream s(*found, MIREL_CHAR_READ_UUID, MIREL_CHAR_WRITE_UUID, true);
    EXPECT_EQ(s.iname(), "BLE(M2, response=True)");
    OvisClient ovis(s);
    const auto dev = ovis.query(3000);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->mac_hex(" "), "02 51 5a 00 10 02");
    s.close();
    EXPECT_FALSE(s.is_connected());
}

TEST_F(Ble, IostreamGenBuildsTheModuleStream) {
    start({module(M1, "name=M1")});
    const auto s = iostream_gen(DataObject{{"proto", "ble"}, {"ble_address", "c0:00:00:00:00:01"}});
    EXPECT_EQ(s->iname(), "BLE(M1, response=False)");
    ASSERT_NE(dynamic_cast<MirelIostream*>(s.get()), nullptr);
    EXPECT_TRUE(static_cast<MirelIostream&>(*s).is_connected());
}

TEST_F(Ble, DescriptorReadingZeroLeavesTheClientUnconnected) {
    start({module(M1, "name=M1,ccc0")});
    CapturedLines lines;
    BLETPClient c(M1);
    EXPECT_EQ(c.connect(1), -1);
    EXPECT_THAT(lines.with("start notify failed !"),
                ::testing::ElementsAre(HasSubstr("0000fff1-0000-1000-8000-00805f9b34fb")));
    EXPECT_FALSE(c.is_connected());
    const Bytes one{1};
    EXPECT_THROW(c.write(one), ConnectionError);
    EXPECT_THROW(c.read(), ConnectionError);
}

TEST_F(Ble, ModulesThatCannotServeFailTheConnection) {
    struct Case {
        const char* settings;
        const char* line;
    };
    for (const Case& k : {Case{"refuse", "connect fail with M1"},
                          Case{"nochar", "characteristic 0000ffd1-0000-1000-8000-00805f9b34fb not found"}}) {
        SCOPED_TRACE(k.settings);
        start({module(M1, std::string("name=M1,") + k.settings)});
        CapturedLines lines;
        BLETPClient c(M1);
        EXPECT_EQ(c.connect(3), -1);
        EXPECT_EQ(lines.with(k.line).size(), 1u);
        bus.reset();
    }
}

// One write in flight: 50 more are queued and the 51st writer waits until
// one has been sent.
TEST_F(Ble, TheWriteQueueHoldsFiftyAndTheNextWriterWaits) {
    start({module(M1, "name=M1,nodevice")}, {"--write-delay-ms", "1000"});
    BLETPClient c(M1);
    ASSERT_EQ(c.connect(), 0);
    const Bytes first{0xff};
    c.write(first, true);
    ASSERT_TRUE(eventually([&] { return c.pending_writes() == 0; }));  // taken: the worker is busy
    std::atomic<int> returned{0};
    std::atomic<bool> refused{false};
    std::thread writer([&] {
        try {
            for (int i = 0; i < 52; ++i) {
                const Bytes b{static_cast<std::uint8_t>(i)};
                c.write(b, true);
                ++returned;
            }
        } catch (const ConnectionError&) {
            refused = true;
        }
    });
    ASSERT_TRUE(eventually([&] { return c.pending_writes() == BLETPClient::WRITE_QUEUE_MAX; }));
    EXPECT_EQ(returned.load(), 50);
    // the write in flight completes: the 51st goes in, the 52nd waits
    EXPECT_TRUE(eventually([&] { return returned.load() == 51; }));
    c.disconnect(3);
    writer.join();
    EXPECT_TRUE(refused);  // the worker stopped: the waiting writer is told, not left hanging
    EXPECT_EQ(returned.load(), 51);
}

// A module that drops the link mid-transfer: the client notices and writes fail.
TEST_F(Ble, LinkLostMidTransferFailsTheNextWrites) {
    start({module(M1, "name=M1,nodevice,vanish=3")});
    BLETPClient c(M1);
    ASSERT_EQ(c.connect(), 0);
    const Bytes b{1, 2, 3};
    bool refused = false;
    for (int i = 0; i < 500 && !refused; ++i) {
        try {
            c.write(b, true);
            sleep_ms(10);
        } catch (const ConnectionError&) {
            refused = true;
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(c.is_connected());
}

// Garbage between the device's packets, and notifications far larger than an
// MTU: the Ovis layer above still finds its packets.
TEST_F(Ble, GarbageAndOversizedNotificationsDoNotBreakTheStream) {
    // 16-byte pieces: a packet arrives in many notifications without the
    // test depending on how fast a loaded bus delivers hundreds of signals
    for (const char* chunk : {"16", "65536"}) {
        SCOPED_TRACE(chunk);
        start({module(M1, "name=M1,garbage=3")}, {"--chunk", chunk});
        MirelIostream s(M1);
        ASSERT_TRUE(s.is_connected());
        OvisClient ovis(s);
        std::shared_ptr<OvisDevice> dev;
        // random garbage can look like a header and cost an attempt
        for (int i = 0; i < 10 && !dev; ++i) dev = ovis.query(2000);
        ASSERT_TRUE(dev);
        EXPECT_EQ(dev->mac_hex(" "), "02 51 5a 00 10 01");
        s.close();
        bus.reset();
    }
}

}  // namespace
}  // namespace qzbp
