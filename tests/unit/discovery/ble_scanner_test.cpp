// The BLE scanner of discovery against the fake BlueZ on a private bus: the
// "Ble Scanner" thread scans the air and probes each matching module on a
// scan thread of its own, one after another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "../toolkit/temp_dir.hpp"
#include "../transport/fake_bluez_bus.hpp"
#include "discovery/qzbp_manager.hpp"
#include "toolkit/print.hpp"

namespace qzbp {
namespace {

class BleScannerTest : public testing_support::TempDirTest {
protected:
    DataObject args(const std::string& ble_name) {
        DataObject a;
        a.set_item("devices", (dir_ / "devs.json").string());
        a.set_item("max", 65535);
        a.set_item("chk_sysinfo", 1);
        a.set_item("append", false);
        a.set_item("only", List{"ble"});
        a.set_item("ble_name", ble_name);
        return a;
    }
};

TEST_F(BleScannerTest, ProbesTheMatchingModulesOneAfterAnother) {
    testing::FakeBluezBus bus(QZBPS_BLUEZ_PATH, {"--open-access", "--module", "C0:00:00:00:00:01,name=DEV-01",
                                                 "--module", "C0:00:00:00:00:02,name=Modbus-2", "--module",
                                                 "C0:00:00:00:00:03", "--module", "C0:00:00:00:00:04,name=Sensor"});
    ASSERT_TRUE(bus.ok()) << bus.output();
    print_set_level(LEVEL_CRITICAL);
    auto mgr = QzbpManager::create(args("dev;MOD"));
    const auto found = mgr->scan_devices(6000);
    std::vector<std::string> names;
    for (const auto& server : found) {
        const DataObject& trans = *server.attr("trans").as_object();
        EXPECT_EQ(trans.get_str("itf_type"), "BleItf");
        EXPECT_EQ(trans.get_str("itf_repr"), "BleItf(" + trans.get_str("ble_address") + ")");
        names.push_back(trans.get_str("ble_name"));
    }
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("DEV-01", "Modbus-2"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "devices" / "02_51_5a_00_10_01.BleItf.json"));
    // the scanner thread, then one thread per matching module, strictly in turn
    const auto infos = mgr->simgr().infos_snapshot();
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0]->label, "Ble Scanner");
    for (std::size_t i = 1; i < infos.size(); ++i) {
        EXPECT_EQ(infos[i]->max, 1u);
        EXPECT_LE(infos[i]->timeout_ms, 10000);
        if (i > 1) {
            EXPECT_TRUE(infos[i - 1]->thread->exited());
        }
    }
    print_set_level(LEVEL_ERROR);
}

TEST_F(BleScannerTest, NothingStartsWithoutBleName) {
    DataObject a = args("");
    auto mgr = QzbpManager::create(a);
    EXPECT_TRUE(mgr->scan_devices(300).empty());
    EXPECT_TRUE(mgr->simgr().infos_snapshot().empty());
}

}  // namespace
}  // namespace qzbp
