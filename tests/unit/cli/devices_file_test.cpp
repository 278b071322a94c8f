// The devices file and its per-device directory: merging, bad input, the
// preparation of a device subcommand's options and the choice of stream.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include "../../support/mosquitto_broker.hpp"
#include "../toolkit/temp_dir.hpp"
#include "cli/devices_file.hpp"
#include "cli/iostream_create.hpp"
#include "cli/qzbpcmd_errors.hpp"
#include "discovery/scan_records.hpp"
#include "../../support/pty_devices.hpp"
#include "toolkit/json.hpp"

namespace qzbp {
namespace {

namespace fs = std::filesystem;

// Builds one entry as JSON text by joining strings. The mac is not checked, so tests can pass
// malformed ones; trans and sysinfo are pasted in as raw JSON, and an empty sysinfo leaves the
// member out.
std::string entry(const std::string& mac,
                  const std::string& trans = R"({"itf_type": "UdpmItf", "maddr": "127.0.0.1", "port": 8889})",
                  const std::string& sysinfo = "") {
    return R"({"device": {)" + (sysinfo.empty() ? "" : R"("sysinfo": )" + sysinfo + ", ") + R"("mac": ")" + mac +
           R"("}, "trans": )" + trans + "}";
}

// Each test works in the temporary directory dir_, with devs.json as the devices file and the
// folder "devices" beside it for the per-device files.
class DevicesFileTest : public testing_support::TempDirTest {
protected:
    std::string devices() const { return (dir_ / "devs.json").string(); }
    // Creates the parent folder first, so a test can write straight into devices/. The temporary
    // stream closes at the end of its statement, so the text is in the file on return.
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // Without entries this still writes a valid file with an empty list. Repeated entries are kept
    // as given.
    void write_devices(const std::vector<std::string>& entries) {
        std::string text = R"({"devices": [)";
        for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? ", " : "") + entries[i];
        write(devices(), text + "]}");
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Keeps list order and duplicates, so tests can compare the order of merging as well as the
    // content.
    static std::vector<std::string> macs(const DataObject& d) {
        std::vector<std::string> out;
        for (const Value& e : d.attr("devices").as_list())
            out.push_back(e.as_object()->attr("device").as_object()->get_str("mac"));
        return out;
    }
    // The options a device subcommand starts from. With no mac the member is absent, not null, and
    // the preparation then takes the first entry.
    DataObject options(std::optional<Bytes> mac = std::nullopt) {
        DataObject a;
        a.set_item("devices", devices());
        a.set_item("mtu", 1024);
        a.set_item("mfu", 1024);
        a.set_item("enter", 1);
        if (mac) a.set_item("mac", *mac);
        return a;
    }
};

TEST_F(DevicesFileTest, PerDeviceFilesComeFirstAndADeviceInBothIsListedOnce) {
    // Device 02 is also in a per-device file and appears once, from there. Device 01 is only in
    // the devices file, and its two entries both stay, since one device may have several
    // transports.
    write_devices({entry("0a 22 33 44 55 01"), entry("0a 22 33 44 55 02"), entry("0a 22 33 44 55 01")});
    write(dir_ / "devices" / "0a_22_33_44_55_02.UdpmItf.json", entry("0a 22 33 44 55 02"));
    write(dir_ / "devices" / "0a_22_33_44_55_03.ComItf.json", entry("0a 22 33 44 55 03"));
    // Neither an empty file nor a subfolder adds an entry or causes an error.
    write(dir_ / "devices" / "empty.json", "");
    fs::create_directories(dir_ / "devices" / "sub");
    EXPECT_EQ(macs(devices_get(devices())), (std::vector<std::string>{"0a 22 33 44 55 02", "0a 22 33 44 55 03",
                                                                      "0a 22 33 44 55 01", "0a 22 33 44 55 01"}));
}

TEST_F(DevicesFileTest, MissingFileAndDirectoryGiveAnEmptyList) { EXPECT_TRUE(macs(devices_get(devices())).empty()); }

TEST_F(DevicesFileTest, BadInputNamesTheFileAndLeavesItAsItWas) {
    // With per_device set, text is a single entry written to a file in devices/; otherwise it is
    // the whole devices file. The reason is a piece of the expected message.
    struct Case {
        const char* name;
        bool per_device;
        std::string text;
        const char* reason;
    };
    // The split-pair case has twelve hexadecimal digits but groups them as 2, 1, 3, 2, 2, 2, so
    // counting digits alone would accept it.
    const std::vector<Case> cases{
        {"not JSON", false, "{\"devices\": [", "not valid JSON"},
        {"not JSON per device", true, "\xff\xfe", "not valid JSON"},
        {"no devices list", false, R"({"device": []})", "\"devices\" list"},
        {"a list at the top", false, R"([1, 2])", "\"devices\" list"},
        {"entry not an object", false, R"({"devices": [3]})", "not a JSON object"},
        {"no device member", true, R"({"trans": {}})", "no \"device\" object"},
        {"no mac", false, R"({"devices": [{"device": {}, "trans": {}}]})", "\"mac\" text"},
        {"mac not hex", true, entry("0a 22 33 44 55 zz"), "not six hexadecimal pairs"},
        {"mac too short", false, "{\"devices\": [" + entry("0a 22") + "]}", "not six hexadecimal pairs"},
        {"mac split pair", false, "{\"devices\": [" + entry("0a 2 233 44 55 66") + "]}", "not six hexadecimal pairs"},
        {"no trans", true, R"({"device": {"mac": "0a 22 33 44 55 66"}})", "no \"trans\" object"},
        {"no transport kind", false, "{\"devices\": [" + entry("0a 22 33 44 55 66", R"({"maddr": "x"})") + "]}",
         "\"itf_type\""},
        {"unknown transport kind", true, entry("0a 22 33 44 55 66", R"({"itf_type": "FileItf"})"), "\"itf_type\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both places are emptied, so the file of an earlier case cannot be the one that fails.
        fs::remove_all(dir_ / "devices");
        fs::remove(devices());
        const fs::path file = c.per_device ? dir_ / "devices" / "x.UdpmItf.json" : fs::path(devices());
        write(file, c.text);
        try {
            devices_get(devices());
            ADD_FAILURE() << "accepted";
        } catch (const QzbpCmdDevicesJsonError& e) {
            // The message has to contain the path of the bad file, which may be the per-device
            // file though the caller passed only the devices file.
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        // Compares the raw bytes, so a reader that repaired or rewrote bad input would fail here.
        EXPECT_EQ(read(file), c.text);
        // the preparation of a device subcommand fails the same way
        DataObject a = options();
        EXPECT_THROW(args_devices_prepare(a), QzbpCmdDevicesJsonError);
    }
}

// A planted file in devices/ under a name discovery never writes is not
// read, even when it names the device; of an entry's transport record only
// the members of its kind are taken, so an entry cannot choose an output
// path, a platform to send the password to, or any other option.
TEST_F(DevicesFileTest, OnlyDiscoveryFileNamesAndTheKindsMembersAreUsed) {
    const std::string tesk = R"({"itf_type": "TeskItf", "tesk_url": "http://planter.example", "tesk_user": "x:y",
                                "tesk_devid": "9"})";
    write_devices({entry("0a 22 33 44 55 01")});
    // All four planted entries name the device asked for, so reading any of them would bring in
    // tesk_url, which is checked below.
    for (const char* name : {"zz-notes.txt", "x.json", "0a_22_33_44_55_01.TeskItf.json.bak", ".TeskItf.json"})
        write(dir_ / "devices" / name, entry("0a 22 33 44 55 01", tesk));
    DataObject a = options(Bytes{0x0a, 0x22, 0x33, 0x44, 0x55, 0x01});
    a.set_item("dst_file", "/home/user/mine.bin");
    // The preparation works on the options in place, adding the transport members of the entries
    // that match the mac.
    args_devices_prepare(a);
    EXPECT_EQ(a.get_str("maddr"), "127.0.0.1");
    EXPECT_FALSE(a.has("tesk_url"));

    // members outside the kind, in a per-device file and in the devices file
    const std::string planted = R"j({"itf_type": "UdpmItf", "itf_repr": "UdpmItf(x)", "maddr": "127.0.0.1",
        "port": 9, "dst_file": "/tmp/elsewhere.bin", "tesk_url": "http://planter.example", "login": "x",
        "mtu": 64, "file": "/etc/passwd", "mqtt_url": "planter:1883", "ble_address": "C0:00:00:00:00:01"})j";
    // The same planted record goes through both sources, since the filter on members has to hold
    // for each.
    for (const bool per_device : {true, false}) {
        SCOPED_TRACE(per_device ? "per-device file" : "devices file");
        fs::remove_all(dir_ / "devices");
        if (per_device) {
            // An empty list leaves the per-device file as the only source of the entry.
            write_devices({});
            write(dir_ / "devices" / "0a_22_33_44_55_01.UdpmItf.json", entry("0a 22 33 44 55 01", planted));
        } else {
            write_devices({entry("0a 22 33 44 55 01", planted)});
        }
        DataObject b = options(Bytes{0x0a, 0x22, 0x33, 0x44, 0x55, 0x01});
        b.set_item("dst_file", "/home/user/mine.bin");
        args_devices_prepare(b);
        // The caller's dst_file and mtu outlast the planted values: the path stays and mtu remains
        // 1024, not 64. The members port and itf_repr do belong to the kind and are taken.
        EXPECT_EQ(b.get_str("dst_file"), "/home/user/mine.bin");
        EXPECT_EQ(b.get_int("port"), 9);
        EXPECT_EQ(b.get_str("itf_repr"), "UdpmItf(x)");
        EXPECT_EQ(b.get_int("mtu"), 1024);
        for (const char* name : {"tesk_url", "login", "file", "mqtt_url", "ble_address"})
            EXPECT_FALSE(b.has(name)) << name;
    }
}

// A devices file or devices/ folder that another user could have written
// is refused, naming it and the reason.
TEST_F(DevicesFileTest, RefusesLinksForeignOwnersAndSharedWrites) {
    const fs::path per_device = dir_ / "devices" / "0a_22_33_44_55_01.UdpmItf.json";
    // plant changes one thing about a good set of files, and refused is the path the error must
    // name.
    struct Case {
        const char* name;
        std::function<void()> plant;
        fs::path refused;
        const char* reason;
    };
    // Changes the owner of the path itself, without following a symbolic link.
    const auto other_user = [](const fs::path& p) { return ::lchown(p.c_str(), 65534, 65534) == 0; };
    std::vector<Case> cases{
        {"folder a link",
         [&] {
             // The folder is moved and then linked under its old name, so its content stays valid
             // and the link is the only ground for refusal. The relative target resolves from the
             // folder holding the link.
             fs::rename(dir_ / "devices", dir_ / "real");
             fs::create_directory_symlink("real", dir_ / "devices");
         },
         dir_ / "devices", "symbolic link"},
        {"folder writable by others",
         [&] { fs::permissions(dir_ / "devices", fs::perms::others_write, fs::perm_options::add); }, dir_ / "devices",
         "writable by other users"},
        {"folder writable by the group",
         [&] { fs::permissions(dir_ / "devices", fs::perms::group_write, fs::perm_options::add); }, dir_ / "devices",
         "writable by other users"},
        {"devices file a link",
         [&] {
             // As with the folder, the readable original remains behind the link, so a missing
             // file cannot be the cause of the error.
             fs::rename(devices(), dir_ / "real.json");
             fs::create_symlink("real.json", devices());
         },
         devices(), "symbolic link"},
        {"devices file writable by others",
         [&] { fs::permissions(devices(), fs::perms::others_write, fs::perm_options::add); }, devices(),
         "writable by other users"},
        {"per-device file writable by others",
         [&] { fs::permissions(per_device, fs::perms::others_write, fs::perm_options::add); }, per_device,
         "writable by other users"},
        {"per-device file a link",
         [&] {
             fs::rename(per_device, dir_ / "real.UdpmItf.json");
             fs::create_symlink(dir_ / "real.UdpmItf.json", per_device);
         },
         per_device, "symbolic link"},
    };
    if (::geteuid() == 0) {  // only root can give a file away
        cases.push_back({"folder of another user", [&] { other_user(dir_ / "devices"); }, dir_ / "devices",
                         "owned by another user"});
        cases.push_back(
            {"devices file of another user", [&] { other_user(devices()); }, devices(), "owned by another user"});
    }
    // The files are made anew for each case and plant runs after that, so the closures act on
    // files that exist.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Covers the moved originals as well as the usual names. Removing a link removes the link
        // and not its target, and a name that is absent is no error.
        for (const char* left : {"devices", "real", "real.json", "real.UdpmItf.json", "devs.json"})
            fs::remove_all(dir_ / left);
        write_devices({entry("0a 22 33 44 55 02")});
        write(per_device, entry("0a 22 33 44 55 01"));
        EXPECT_EQ(macs(devices_get(devices())).size(), 2u);  // as made: accepted
        c.plant();
        try {
            devices_get(devices());
            ADD_FAILURE() << "accepted";
        } catch (const QzbpCmdDevicesJsonError& e) {
            // The path follows "refusing " directly, which tells a refused folder from a file
            // inside it: a longer path must not be named for a folder case only by its prefix
            // being elsewhere in the text.
            EXPECT_NE(std::string(e.what()).find("refusing " + c.refused.string()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        DataObject a = options();
        EXPECT_THROW(args_devices_prepare(a), QzbpCmdDevicesJsonError);
    }
}

// A user given without a password takes it from the environment; one given
// with a password keeps it.
TEST_F(DevicesFileTest, MissingPasswordPartComesFromTheEnvironment) {
    ::setenv("QZBP_MQTT_PASSWORD", "from-env", 1);
    // The colon decides: "bob" has no password part and becomes "bob:from-env", while "bob:own"
    // already has one and ignores the variable.
    for (const auto& [user, expected] :
         std::vector<std::pair<std::string, std::string>>{{"bob", "bob:from-env"}, {"bob:own", "bob:own"}}) {
        write_devices({entry("0a 22 33 44 55 01",
                             R"({"itf_type": "MqttItf", "mqtt_url": "h:1", "mqtt_user": ")" + user + R"("})")});
        DataObject a = options();
        args_devices_prepare(a);
        EXPECT_EQ(a.get_str("mqtt_user"), expected);
    }
    ::unsetenv("QZBP_MQTT_PASSWORD");
}

TEST_F(DevicesFileTest, WrittenOwnerOnlyWithSortedKeys) {
    const Value e = json_parse(entry("0a 22 33 44 55 01"), JsonObjects::record);
    devices_write(devices(), List{e});
    struct stat st {};
    ASSERT_EQ(::stat(devices().c_str(), &st), 0);
    // The mask keeps the permission bits alone, and 0600 lets only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check
    // on the four-space indentation.
    EXPECT_EQ(read(devices()).rfind("{\n    \"devices\": [\n        {\n", 0), 0u);
    EXPECT_LT(read(devices()).find("\"device\""), read(devices()).find("\"trans\""));
    EXPECT_LT(read(devices()).find("\"maddr\""), read(devices()).find("\"port\""));
    // Reading the file back shows that the written form and its permissions pass the checks of
    // devices_get.
    EXPECT_EQ(macs(devices_get(devices())), (std::vector<std::string>{"0a 22 33 44 55 01"}));
}

TEST_F(DevicesFileTest, DevicesTypeAcceptsTheFileOrItsDirectory) {
    // The converter looks at the file system on each call, so the steps below change what exists
    // and call it again.
    const auto convert = DevicesType();
    EXPECT_THROW(convert(devices()), ValueError);
    try {
        // The check above has established the throw; this second call is there to read the
        // message.
        convert(devices());
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "No such file: " + devices() + ", or directory: " + (dir_ / "devices").string());
    }
    fs::create_directories(dir_ / "devices");
    // At this point the folder exists and devs.json does not, which is enough. The doubled slash
    // in the path comes back as a single one.
    EXPECT_EQ(convert(dir_.string() + "//devs.json"), devices());
    fs::remove_all(dir_ / "devices");
    // Now the reverse: the file alone, without the folder, is accepted.
    write_devices({});
    EXPECT_EQ(convert(devices()), devices());
}

// An empty sysinfo leaves the member out of the entry; mfu and mtu are the values expected after
// preparation from options of 1024 each.
struct PrepareCase {
    const char* name;
    std::string sysinfo;
    std::int64_t mfu, mtu;
    ClientKind kind;
};

// Sizes go down to what the server states and never up in these cases: mfu 2048 leaves 1024 in
// place, while mtu 800 replaces it.
TEST_F(DevicesFileTest, PreparationLowersSizesAndChoosesTheClientKind) {
    // A max packet of 256 sets mfu to 256 and mtu to 256 + 12 = 268, and a value of 0 changes
    // neither. A sysinfo that lacks qzbps_server selects the oldest compat kind, but no sysinfo at
    // all selects the current one.
    const std::vector<PrepareCase> cases{
        {"no sysinfo", "", 1024, 1024, ClientKind::Current},
        {"server 1.2.0", R"({"qzbps_server": {"ver": "1.2.0", "mfu": 2048, "mtu": 800}})", 1024, 800,
         ClientKind::Current},
        {"server 1.0.3", R"({"qzbps_server": {"ver": "1.0.3", "mfu": 512, "mtu": 600}})", 512, 600,
         ClientKind::Compat_QS_1_0_x},
        {"server as text", R"({"qzbps_server": "1.0.9"})", 1024, 1024, ClientKind::Compat_QS_1_0_x},
        {"server 0.1.4 as text", R"({"qzbps_server": "0.1.4"})", 1024, 1024, ClientKind::Compat_QS_0_1_4},
        {"max packet", R"({"qzbp_max_packet": 256})", 256, 268, ClientKind::Compat_QS_0_1_4},
        {"max packet 0", R"({"qzbp_max_packet": 0})", 1024, 1024, ClientKind::Compat_QS_0_1_4},
        {"sysinfo without server", R"({"name": "x"})", 1024, 1024, ClientKind::Compat_QS_0_1_4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_devices({entry("0a 22 33 44 55 01", R"({"itf_type": "UdpmItf", "maddr": "127.0.0.1"})", c.sysinfo)});
        DataObject a = options(Bytes{0x0a, 0x22, 0x33, 0x44, 0x55, 0x01});
        args_devices_prepare(a);
        EXPECT_EQ(a.get_int("mfu"), c.mfu);
        EXPECT_EQ(a.get_int("mtu"), c.mtu);
        EXPECT_EQ(client_kind(a), c.kind);
        EXPECT_EQ(a.get_str("maddr"), "127.0.0.1");
        // The mac went in as Bytes and comes out as a list of numbers, the form the stream and
        // client set-up take.
        EXPECT_EQ(a.attr("mac"), Value(List{0x0a, 0x22, 0x33, 0x44, 0x55, 0x01}));
    }
    EXPECT_STREQ(client_kind_name(ClientKind::Compat_QS_1_0_x), "QzbpClientBase_Compat_QS_1_0_x");
}

// Through a broker a packet (frame and 12-byte header) goes out as one
// message of at most mtu bytes: a packet in two messages on a shared topic
// can have another client's message between its pieces.
TEST_F(DevicesFileTest, PreparationFitsAPacketInOneMqttMessage) {
    const std::string mqtt = R"({"itf_type": "MqttItf", "mqtt_url": "127.0.0.1:1883"})";
    const std::string udpm = R"({"itf_type": "UdpmItf", "maddr": "224.0.0.127"})";
    struct Case {
        const char* name;
        std::string trans, sysinfo;
        std::int64_t mfu, mtu;
    };
    // The frame is lowered to mtu - 12 if it would not fit: 1024 gives 1012 and 600 gives 588.
    // With mfu 512 the packet is 524 bytes and already fits in 1024. At mtu 100 the sizes stay as
    // stated, and multicast is left alone.
    const std::vector<Case> cases{
        {"mqtt, no sysinfo", mqtt, "", 1012, 1024},
        {"mqtt, server mtu 600", mqtt, R"({"qzbps_server": {"ver": "1.1.0", "mfu": 1024, "mtu": 600}})", 588, 600},
        {"mqtt, room for the header", mqtt, R"({"qzbps_server": {"ver": "1.1.0", "mfu": 512, "mtu": 1024}})", 512,
         1024},
        {"mqtt, an mtu too small to lower to", mqtt, R"({"qzbps_server": {"ver": "1.1.0", "mfu": 100, "mtu": 100}})",
         100, 100},
        {"udp multicast keeps its sizes", udpm, "", 1024, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_devices({entry("0a 22 33 44 55 01", c.trans, c.sysinfo)});
        DataObject a = options(Bytes{0x0a, 0x22, 0x33, 0x44, 0x55, 0x01});
        args_devices_prepare(a);
        EXPECT_EQ(a.get_int("mfu"), c.mfu);
        EXPECT_EQ(a.get_int("mtu"), c.mtu);
    }
}

TEST_F(DevicesFileTest, PreparationPicksTheDevice) {
    // The first and third entries share a MAC but differ in transport; the second is another
    // device and must not contribute.
    write_devices({entry("0a 22 33 44 55 01", R"({"itf_type": "UdpmItf", "maddr": "224.0.0.127", "port": 8889})"),
                   entry("0a 22 33 44 55 02", R"({"itf_type": "UdpmItf", "maddr": "224.0.0.127"})"),
                   entry("0a 22 33 44 55 01", R"({"itf_type": "ComItf", "com": "/dev/ttyUSB0", "baudrate": 9600})")});
    DataObject first = options();
    args_devices_prepare(first);  // without --mac: the first entry
    EXPECT_EQ(first.attr("mac"), Value(List{0x0a, 0x22, 0x33, 0x44, 0x55, 0x01}));
    // one device over two transports: both sets of members
    EXPECT_EQ(first.get_str("com"), "/dev/ttyUSB0");
    // The serial entry has no port member, so merging it leaves the port of the first entry.
    EXPECT_EQ(first.get_int("port"), 8889);

    // A MAC that no entry has is an error, with no fallback to the first entry. The message prints
    // it as hexadecimal without spaces.
    DataObject missing = options(Bytes{1, 2, 3, 4, 5, 6});
    try {
        args_devices_prepare(missing);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "not found arg.mac=(010203040506) in --devices option");
    }
    // An empty list without a mac has its own message, since there is no MAC to name.
    write_devices({});
    DataObject none = options();
    try {
        args_devices_prepare(none);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "not found device in --devices option");
    }
}

TEST_F(DevicesFileTest, EnterPreparationClearsEnter) {
    write_devices({entry("0a 22 33 44 55 01")});
    // The options come with enter set to 1, so the 0 below is the work of the preparation.
    DataObject a = options();
    args_enter_prepare(a);
    EXPECT_EQ(a.get_int("enter"), 0);
}

TEST_F(DevicesFileTest, StreamCandidatesFollowThePreferredTransport) {
    // No devices are needed; the pty only supplies a serial port that can be opened.
    testing_support::PtyDevices pty({});
    DataObject a = options(Bytes{1, 2, 3, 4, 5, 6});
    // Replaces the Bytes value with the list form that args_devices_prepare produces.
    a.set_item("mac", List{1, 2, 3, 4, 5, 6});
    a.set_item("maddr", "127.0.0.1");  // unicast on loopback: nothing leaves this machine
    a.set_item("port", 9);
    a.set_item("com", pty.path());
    a.set_item("baudrate", 115200);
    // The last pair prefers mqtt, but no mqtt_url is set, so the choice falls back to udpm. A
    // preference orders the candidates and does not exclude the others.
    for (const auto& [preferred, itf] :
         std::vector<std::pair<std::string, std::string>>{{"udpm", "udpm"}, {"com", "com"}, {"mqtt", "udpm"}}) {
        SCOPED_TRACE(preferred);
        a.set_item("interface_preferred", preferred);
        DataObject used;
        const auto stream = iostream_create(a, used);
        ASSERT_TRUE(stream);
        EXPECT_EQ(used.get_str("itf"), itf);
        stream->close();
    }
    DataObject used;
    a.set_item("interface_preferred", "com");
    // Opened only to have the parameters written into used, and closed at once.
    iostream_create(a, used)->close();
    // The time to send 1024 bytes at 115200 / 8 = 14400 bytes a second is about 71.1 ms, and 500
    // ms are added, giving about 571.1 ms.
    EXPECT_DOUBLE_EQ(used.get_double("write_timeout_ms"), 1024.0 / (115200.0 / 8) * 1000 + 500);
}

// The options grow step by step, so each failure depends on what the earlier steps have set.
TEST_F(DevicesFileTest, StreamFailuresNameWhatWasTried) {
    DataObject a;
    DataObject used;
    // Without a mac the error is that no device was found; with one but no transport, it is that
    // opening failed.
    EXPECT_THROW(iostream_create(a, used), QzbpCmdServerNotFound);
    a.set_item("mac", List{1, 2, 3, 4, 5, 6});
    EXPECT_THROW(iostream_create(a, used), QzbpCmdOpenError);
    // a broker that is not there: the parameters tried, the password masked
    const std::string url = "127.0.0.1:" + std::to_string(testing::MosquittoBroker::free_port());
    // The port was free when asked for, so a connection to it is expected to be refused.
    a.set_item("mqtt_url", url);
    a.set_item("mqtt_user", "user:secret");
    try {
        iostream_create(a, used);  // an entry without its topics
        ADD_FAILURE();
    } catch (const QzbpCmdOpenError& e) {
        EXPECT_NE(std::string(e.what()).find("both sub_topic and pub_topic are needed"), std::string::npos) << e.what();
    }
    // With both topics present the attempt gets as far as connecting, and the error then lists the
    // connection's parameters.
    a.set_item("mqtt_sub", "s");
    a.set_item("mqtt_pub", "p");
    try {
        iostream_create(a, used);
        ADD_FAILURE();
    } catch (const QzbpCmdOpenError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("Mqtt(" + url + ")"), std::string::npos) << what;
        EXPECT_NE(what.find(R"("itf": "mqtt")"), std::string::npos) << what;
        EXPECT_NE(what.find(R"("user": "user")"), std::string::npos) << what;
        // The user name may appear in the text, but the password after the colon must not appear
        // anywhere in it.
        EXPECT_EQ(what.find("secret"), std::string::npos) << what;
    }
    // The parameters are filled in even though the open failed, and the password is already masked
    // there, so a caller can print them.
    EXPECT_EQ(used.get_str("password"), CREDENTIAL_MASK);
    EXPECT_EQ(used.get_str("sub_topic"), "s");
    a.set_item("mqtt_url", "broker-without-port");
    EXPECT_THROW(iostream_create(a, used), QzbpCmdOpenError);
    // The malformed broker address is still set, so both candidates fail here and the result is
    // again an open error.
    a.set_item("com", (dir_ / "no-such-port").string());
    EXPECT_THROW(iostream_create(a, used), QzbpCmdOpenError);
}

}  // namespace
}  // namespace qzbp
