// The discover subcommand's operation over pty serial ports (the ports are
// handed to the scanner through QZBP_SERIAL_PORTS, the system's own are left out): the devices file it
// writes, --append, the scan time and what it refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../toolkit/temp_dir.hpp"
#include "cli/devices_file.hpp"
#include "cli/qzbpcmd_errors.hpp"
#include "cli/subcmd_discover.hpp"
#include "discovery/scan_system.hpp"
#include "../../support/pty_devices.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {
namespace {

namespace fs = std::filesystem;
using testing_support::PtyDevices;
using testing_support::ReportForm;

// Each test puts scripted ports into the environment with serve(), builds arguments with args()
// and calls discover(), then reads the devices file back. listed() goes through devices_get() and
// gives the MACs in file order, while text() gives the raw bytes for exact comparison. The file,
// the per-device directory and the variables outlive a single discover() call, so a second call in
// one test meets what the first left behind. That is how appending and replacing are told apart.
constexpr OvisMac MAC_A{0x02, 0, 0, 0, 0, 0x0a};
constexpr OvisMac MAC_B{0x02, 0, 0, 0, 0, 0x0b};

class DiscoverCmdTest : public testing_support::TempDirTest {
protected:
    // The variables belong to the whole process: left set, they would hand the next test port
    // paths whose ptys are already closed.
    void TearDown() override {
        ::unsetenv(SERIAL_PORTS_ENV);
        ::unsetenv(SERIAL_SYSTEM_PORTS_ENV);
        TempDirTest::TearDown();
    }
    std::string devices() const { return (dir_ / "devs.json").string(); }
    DataObject args(std::int64_t time_ms, bool append = false) {
        DataObject a;
        a.set_item("devices", devices());
        a.set_item("time_ms", time_ms);
        a.set_item("max", 65535);
        a.set_item("chk_sysinfo", 1);
        a.set_item("append", append);
        a.set_item("only", List{"com"});
        a.set_item("baudrate", 115200);
        a.set_item("progbar", 0);
        return a;
    }
    // Call this before discover(). Two ports /p/1 and /p/2 become "/p/1:/p/2", the separator being
    // left out while the list is still empty. setenv overwrites, so a later call replaces the
    // earlier ports instead of adding to them.
    static void serve(const std::vector<const PtyDevices*>& ports) {
        std::string list;
        for (const auto* p : ports) list += (list.empty() ? "" : ":") + p->path();
        ::setenv(SERIAL_PORTS_ENV, list.c_str(), 1);
        ::setenv(SERIAL_SYSTEM_PORTS_ENV, "0", 1);  // never this machine's own ports
    }
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        const DataObject found = devices_get(devices());
        for (const Value& e : found.attr("devices").as_list())
            out.push_back(e.as_object()->attr("device").as_object()->get_str("mac"));
        return out;
    }
    std::string text() {
        std::ifstream in(devices(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(DiscoverCmdTest, NothingFoundWritesAnEmptyList) {
    PtyDevices silent({{MAC_A, ReportForm::Silent}});
    serve({&silent});
    // The old text is not JSON, yet without append the scan succeeds and replaces it whole.
    std::ofstream(devices()) << "old content";
    DataObject a = args(300);
    EXPECT_EQ(discover(a).normalised(), 0);
    EXPECT_EQ(text(), "{\n    \"devices\": []\n}");
}

// The second scan serves a port with MAC_B alone, so A can only come from the stored list. B is in
// both the new scan and the old list but must appear once; a plain concatenation would list three
// devices.
TEST_F(DiscoverCmdTest, AppendPutsTheNewScanFirstAndKeepsTheRest) {
    // earlier: A and B; now only A answers
    PtyDevices both_a({{MAC_A}}), both_b({{MAC_B}});
    serve({&both_a, &both_b});
    DataObject first = args(800);
    discover(first);
    ASSERT_EQ(listed().size(), 2u);
    fs::remove_all(dir_ / "devices");  // only the devices file remembers them

    PtyDevices again_b({{MAC_B}});
    serve({&again_b});
    DataObject second = args(800, true);
    discover(second);
    // B from the new scan (and its per-device file), then A from before
    EXPECT_EQ(listed(), (std::vector<std::string>{"02 00 00 00 00 0b", "02 00 00 00 00 0a"}));
    // The order is checked on the raw text too, not just through the reader. The comparison means
    // something only if both MACs are present, which the listed() check covers.
    const auto pos_b = text().find("02 00 00 00 00 0b"), pos_a = text().find("02 00 00 00 00 0a");
    EXPECT_LT(pos_b, pos_a);
}

TEST_F(DiscoverCmdTest, WithoutAppendEarlierDevicesAreGone) {
    PtyDevices a_port({{MAC_A}});
    serve({&a_port});
    DataObject first = args(800);
    discover(first);
    // a_port is still alive during the second scan, but serve() no longer names it, so A could
    // only survive through the old file.
    PtyDevices b_port({{MAC_B}});
    serve({&b_port});
    DataObject second = args(800);
    discover(second);
    EXPECT_EQ(listed(), (std::vector<std::string>{"02 00 00 00 00 0b"}));
}

TEST_F(DiscoverCmdTest, RefusedBeforeAnythingIsTouched) {
    std::ofstream(devices()) << "{\"devices\": [";  // not JSON
    fs::create_directories(dir_ / "devices");
    std::ofstream(dir_ / "devices" / "keep.txt") << "";
    // 50 ms is refused as an argument error. Append is off here, so the broken devices file is not
    // the cause.
    DataObject short_scan = args(50);
    EXPECT_THROW(discover(short_scan), QzbpCmdArgError);
    // 300 ms is an accepted scan time, which leaves the unreadable list as the reason: appending
    // needs the old content.
    DataObject append_bad = args(300, true);
    EXPECT_THROW(discover(append_bad), QzbpCmdDevicesJsonError);
    EXPECT_EQ(text(), "{\"devices\": [");
    EXPECT_TRUE(fs::exists(dir_ / "devices" / "keep.txt"));

    // The devices path now names an existing directory, which counts as a bad argument and not as
    // bad JSON.
    DataObject on_dir = args(300);
    on_dir.set_item("devices", (dir_ / "devices").string());
    EXPECT_THROW(discover(on_dir), QzbpCmdArgError);
    EXPECT_TRUE(fs::exists(dir_ / "devices" / "keep.txt"));
}

}  // namespace
}  // namespace qzbp
