// The exported functions' registry, references and log file, through dlopen.
#include "vci_fixture.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace vci_test {
namespace {

using VciRegistry = VciTest;

// Covers two kinds of unknown key: index 0, which was never opened, and index 1, which was opened
// and closed again. Both must behave alike.
TEST_F(VciRegistry, EveryFunctionButOpenFailsForAnUnknownKey) {
    Load();
    VciCanFrame frames[2]{};
    std::uint32_t payload = 7;
    ASSERT_EQ(vci->OpenDevice(kType, 1, 0), 1u);
    ASSERT_EQ(vci->CloseDevice(kType, 1), 1u);  // opened and closed again
    for (const std::uint32_t index : {0u, 1u}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(vci->CloseDevice(kType, index), 0u);
        EXPECT_EQ(vci->InitCAN(kType, index, 0, &payload), 0u);
        EXPECT_EQ(vci->StartCAN(kType, index, 0), 0u);
        EXPECT_EQ(vci->ResetCAN(kType, index, 0), 0u);
        EXPECT_EQ(vci->Transmit(kType, index, 0, frames, 2), 0u);
        EXPECT_EQ(vci->Receive(kType, index, 0, frames, 2, 0), 0u);
        EXPECT_EQ(vci->GetReceiveNum(kType, index, 0), 0u);
        EXPECT_EQ(vci->ClearBuffer(kType, index, 0), 0u);
        EXPECT_EQ(vci->GetReference(kType, index, 0, VCI_REF_WORK_MODE, &payload), 0u);
        EXPECT_EQ(vci->SetReference(kType, index, 0, VCI_REF_WORK_MODE, &payload), 0u);
    }
    // A refused GetReference leaves the caller's variable as it was.
    EXPECT_EQ(payload, 7u);
}

TEST_F(VciRegistry, OpeningTwiceKeepsTheFirstDeviceAndItsReferences) {
    Load();
    ASSERT_EQ(vci->OpenDevice(kType, kIndex, 0), 1u);
    ASSERT_TRUE(SetU32(VCI_REF_DEST_PORT, 4001));
    // The second open reports success without replacing the device; a new one would have lost port
    // 4001.
    EXPECT_EQ(vci->OpenDevice(kType, kIndex, 0), 1u);
    EXPECT_EQ(GetU32(VCI_REF_DEST_PORT), 4001u);
}

TEST_F(VciRegistry, KeyTakesTheLow16BitsOfTypeAndIndex) {
    Load();
    ASSERT_EQ(vci->OpenDevice(4, 1, 0), 1u);
    std::uint32_t port = 1234;
    // 65540 is 0x10004 and 65537 is 0x10001, so their low halves are 4 and 1, the key of the
    // device opened above.
    ASSERT_EQ(vci->SetReference(65540, 65537, 0, VCI_REF_LOCAL_PORT, &port), 1u);
    EXPECT_EQ(GetU32(VCI_REF_LOCAL_PORT, 1), 1234u);
    EXPECT_EQ(vci->CloseDevice(65540, 1), 1u);
    // Closing through the long form removed the same device, so the short form finds nothing.
    EXPECT_EQ(vci->CloseDevice(4, 1), 0u);
}

TEST_F(VciRegistry, InitSucceedsAndTheInformationFunctionsDoNothing) {
    Load();
    ASSERT_EQ(vci->OpenDevice(kType, kIndex, 0), 1u);
    unsigned char record[64];
    // The pattern shows whether a function wrote to the record, and the loop below checks all 64
    // bytes.
    std::memset(record, 0x5A, sizeof record);
    EXPECT_EQ(vci->InitCAN(kType, kIndex, 0, record), 1u);
    // Init also accepts a null configuration, and a third argument other than 0.
    EXPECT_EQ(vci->InitCAN(kType, kIndex, 3, nullptr), 1u);
    EXPECT_EQ(vci->ReadBoardInfo(kType, kIndex, record), 0u);
    EXPECT_EQ(vci->ReadCANStatus(kType, kIndex, 0, record), 0u);
    EXPECT_EQ(vci->ReadErrInfo(kType, kIndex, 0, record), 0u);
    for (const unsigned char b : record) ASSERT_EQ(b, 0x5A);
    EXPECT_EQ(GetU32(VCI_REF_WORK_MODE), 0u);  // nothing configured
}

TEST_F(VciRegistry, ReferencesStoreWhatTheyAreGiven) {
    Load();
    ASSERT_EQ(vci->OpenDevice(kType, kIndex, 0), 1u);
    char ip[32] = "192.0.2.7";
    ASSERT_EQ(vci->SetReference(kType, kIndex, 0, VCI_REF_DEST_IP, ip), 1u);
    char back[32];
    // Without a terminator written by the library, the comparison would run on into the x
    // characters and fail.
    std::memset(back, 'x', sizeof back);
    ASSERT_EQ(vci->GetReference(kType, kIndex, 0, VCI_REF_DEST_IP, back), 1u);
    EXPECT_STREQ(back, "192.0.2.7");
    char empty[1] = "";
    // Storing an empty address must replace the earlier one, not be ignored.
    ASSERT_EQ(vci->SetReference(kType, kIndex, 0, VCI_REF_DEST_IP, empty), 1u);
    ASSERT_EQ(vci->GetReference(kType, kIndex, 0, VCI_REF_DEST_IP, back), 1u);
    EXPECT_STREQ(back, "");

    // Ports keep the first 16 bits of the payload and read back as 32-bit values.
    struct Case {
        std::uint32_t ref;
        std::uint32_t set;
        std::uint32_t get;
    };
    // 0x12345678 keeps 0x5678, which is 22136, and 0xFFFF0001 keeps 1; on a little-endian host the
    // first 16 bits are the low half. The work mode keeps all 32 bits, even for a value that names
    // no mode.
    for (const Case& c : {Case{VCI_REF_DEST_PORT, 0x12345678, 22136}, Case{VCI_REF_LOCAL_PORT, 0xFFFF0001, 1},
                          Case{VCI_REF_WORK_MODE, 0x12345678, 0x12345678}, Case{VCI_REF_WORK_MODE, 1, 1}}) {
        SCOPED_TRACE(c.ref);
        EXPECT_TRUE(SetU32(c.ref, c.set));
        EXPECT_EQ(GetU32(c.ref), c.get);
    }
    // A device that runs no server has no clients.
    EXPECT_EQ(GetU32(VCI_REF_CLIENT_COUNT), 0u);

    std::uint32_t payload = 9;
    // The two lists differ because support depends on direction: 5 and 6 are refused for writing,
    // 7 for reading.
    for (const std::uint32_t unsupported_set : {3u, 5u, 6u, 8u, 0xFFFFFFFFu})
        EXPECT_EQ(vci->SetReference(kType, kIndex, 0, unsupported_set, &payload), 0u) << unsupported_set;
    for (const std::uint32_t unsupported_get : {3u, 7u, 8u, 0xFFFFFFFFu})
        EXPECT_EQ(vci->GetReference(kType, kIndex, 0, unsupported_get, &payload), 0u) << unsupported_get;
    EXPECT_EQ(payload, 9u);
    VciClientInfo info{};
    // These references are refused here because of the device's state: it has no running server
    // whose clients could be described or removed.
    EXPECT_EQ(vci->GetReference(kType, kIndex, 0, VCI_REF_CLIENT_INFO, &info), 0u);  // no server
    EXPECT_EQ(vci->SetReference(kType, kIndex, 0, VCI_REF_REMOVE_CLIENT, &info), 0u);
}

TEST_F(VciRegistry, NullPointersYieldZero) {
    Load();
    ASSERT_EQ(vci->OpenDevice(kType, kIndex, 0), 1u);
    // The range takes in supported and unsupported references alike, so the null check may not
    // depend on which one is asked for.
    for (std::uint32_t ref = 0; ref <= 7; ++ref) {
        EXPECT_EQ(vci->GetReference(kType, kIndex, 0, ref, nullptr), 0u) << ref;
        EXPECT_EQ(vci->SetReference(kType, kIndex, 0, ref, nullptr), 0u) << ref;
    }
    EXPECT_EQ(vci->Transmit(kType, kIndex, 0, nullptr, 5), 0u);
    EXPECT_EQ(vci->Receive(kType, kIndex, 0, nullptr, 5, 10), 0u);
}

using VciLog = VciTest;

// Each entry starts with "[YYYY-MM-DD hh:mm:ss.mmm] "; Stamped() writes every
// such stamp as kStamp, so that whole logs compare as plain text.
const std::string kStamp = "[stamp] ";
// Tries the 26-character form at each position. A match is replaced and skipped as a whole;
// otherwise one character is copied and the search moves on by one. "[ERR] " stays as it is,
// because E is not a digit.
std::string Stamped(const std::string& log) {
    static constexpr std::string_view kForm = "[0000-00-00 00:00:00.000] ";  // 0: a digit
    std::string out;
    for (std::size_t i = 0; i < log.size();) {
        // The length check comes first so that the loop never indexes past the end of the log.
        bool stamp = i + kForm.size() <= log.size();
        for (std::size_t k = 0; stamp && k < kForm.size(); ++k) {
            const char c = log[i + k];
            stamp = kForm[k] == '0' ? c >= '0' && c <= '9' : c == kForm[k];
        }
        if (stamp) {
            out += kStamp;
            i += kForm.size();
        } else {
            out += log[i++];
        }
    }
    return out;
}
const std::string kBanner = "================= Logging =================";

TEST_F(VciLog, WithoutTheFileNothingIsWrittenAndTheFailureIsSaidOnce) {
    ::testing::internal::CaptureStdout();
    Load(/*log=*/false);
    ASSERT_EQ(vci->OpenDevice(kType, kIndex, 0), 1u);
    // Three library calls run in total, one of them with an error to log, yet the output below
    // holds the message just once.
    ASSERT_EQ(vci->StartCAN(kType, kIndex, 0), 0u);  // would log an error
    EXPECT_EQ(vci->CloseDevice(kType, kIndex), 1u);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[ERR] The log file open failed! \n");
    // A missing log file is not created; its presence is what turns logging on.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Varlo.log"));
}

TEST_F(VciLog, FirstCallWritesOneBannerEntry) {
    Load();
    // The device was never opened, so even a call that finds nothing starts the log.
    ASSERT_EQ(vci->GetReceiveNum(kType, kIndex, 0), 0u);
    EXPECT_EQ(Stamped(Log()), kStamp + kBanner + "\n");
}

TEST_F(VciLog, EntriesEndInExactlyOneNewlineAndErrorsCarryTheTag) {
    Load();
    ASSERT_EQ(vci->OpenDevice(kType, kIndex, 0), 1u);
    EXPECT_EQ(vci->StartCAN(kType, kIndex, 0), 0u);  // client mode, no destination
    // The ":0" is the unset destination: no address before the colon and port 0 after it. The
    // exact comparison also rules out blank lines and extra entries.
    EXPECT_EQ(Stamped(Log()), kStamp + kBanner + "\n" + kStamp + "Tcp client mode.\n" + kStamp +
                                  "[ERR] TCP connect :0 failed, empty dest ip!\n");
}

TEST_F(VciLog, AFileOverTheLimitIsEmptiedBeforeTheNextEntry) {
    {
        std::ofstream big(dir_ / "Varlo.log", std::ios::binary);
        big << "old entry\n";
    }
    // One byte over the limit of 50000000. Resizing extends the file without writing the content
    // out.
    std::filesystem::resize_file(dir_ / "Varlo.log", 50000001);
    // Load() is not used here because its ofstream would truncate the prepared file to nothing.
    vci = std::make_unique<VciHost>(VARLO_TCP_LIBRARY);
    ASSERT_EQ(vci->GetReceiveNum(kType, kIndex, 0), 0u);
    EXPECT_EQ(Stamped(Log()), kStamp + kBanner + "\n");
}

TEST_F(VciLog, AFileAtTheLimitKeepsGrowing) {
    // The comma expression creates the file first and then yields its path, so that resize_file
    // finds something to extend. Exactly 50000000 bytes is not yet over the limit.
    std::filesystem::resize_file((std::ofstream(dir_ / "Varlo.log").flush(), dir_ / "Varlo.log"), 50000000);
    vci = std::make_unique<VciHost>(VARLO_TCP_LIBRARY);
    ASSERT_EQ(vci->GetReceiveNum(kType, kIndex, 0), 0u);
    // The banner was appended to the old content; an emptied file would be far smaller.
    EXPECT_GT(std::filesystem::file_size(dir_ / "Varlo.log"), 50000000u);
}

// Planted links: the log file is reached only as the plain file at its path,
// never through a link there (opening, and reopening when it is emptied).
struct PlantedLink : VciTest {
    // The base SetUp has to run first, since it creates the directory that dir_ names.
    void SetUp() override {
        VciTest::SetUp();
        std::ofstream(dir_ / "victim.txt") << "precious\n";
    }
    // Reads the link's target directly, so a test can tell whether any log text went through the
    // link.
    std::string Victim() const {
        std::ifstream in(dir_ / "victim.txt", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(PlantedLink, AtTheStartLeavesLoggingOff) {
    // The relative target resolves from the link's own directory, so it names the victim file
    // beside it.
    std::filesystem::create_symlink("victim.txt", dir_ / "Varlo.log");
    ::testing::internal::CaptureStdout();
    vci = std::make_unique<VciHost>(VARLO_TCP_LIBRARY);
    ASSERT_EQ(vci->OpenDevice(kType, kIndex, 0), 1u);
    EXPECT_EQ(vci->StartCAN(kType, kIndex, 0), 0u);  // would log an error
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ERR] The log file open failed! \n");
    EXPECT_EQ(Victim(), "precious\n");
}

TEST_F(PlantedLink, WhenTheFullLogIsEmptiedStopsLogging) {
    Load();
    ASSERT_EQ(vci->OpenDevice(kType, kIndex, 0), 1u);  // the banner is written
    // The open log grows past its limit, and a link replaces it at its path.
    std::filesystem::resize_file(dir_ / "Varlo.log", 50000001);
    std::filesystem::create_symlink("victim.txt", dir_ / "planted");
    // The log's name is already taken, so a link could not be created there directly; rename
    // replaces the entry in one step. The library still holds the old, oversized file open.
    std::filesystem::rename(dir_ / "planted", dir_ / "Varlo.log");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(vci->StartCAN(kType, kIndex, 0), 0u);  // logs, so the log is emptied first
    // The second call has an error to log as well, but logging has stopped by then, so the
    // captured output holds a single message.
    EXPECT_EQ(vci->StartCAN(kType, kIndex, 0), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ERR] Clear the log file failed! \n");
    EXPECT_EQ(Victim(), "precious\n");
}

}  // namespace
}  // namespace vci_test
