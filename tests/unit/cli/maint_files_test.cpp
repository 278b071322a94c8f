// The local side of the maintenance subcommands: the firmware id chosen from
// a file name, the segment lengths, the AES encryption read back with the
// toolkit's reader, the private intermediate file, and the shared file steps.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "../toolkit/temp_dir.hpp"
#include "cli/qzbpcmd_errors.hpp"
#include "cli/subcmd_encrypt_aes.hpp"
#include "cli/subcmd_files_io.hpp"
#include "cli/subcmd_firmware.hpp"
#include "toolkit/data_reader.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"

namespace qzbp {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDirTest;

// The id comes from the last extension, in any letter case, and for .aes also from the one before
// it: zip.aes is 3, while .aes around anything else is 0. No value means the name says nothing,
// which differs from 0. A dot in a directory name does not count, so /v1.bin/image has no id.
TEST(FirmwareIdByName, LastPartsDecide) {
    const struct {
        const char* name;
        std::optional<int> id;
    } cases[] = {
        {"image.bin", 1},
        {"IMAGE.Bin", 1},
        {"image.zip", 2},
        {"image.zip.aes", 3},
        {"image.ZIP.AES", 3},
        {"image.AES", 0},
        {"image.tar.aes", 0},
        {"aes", std::nullopt},
        {"image.hex", std::nullopt},
        {"image", std::nullopt},
        {"/v1.bin/image", std::nullopt},
        {"/opt/v1.2/fw.zip.aes", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(firmware_id_by_name(c.name), c.id) << c.name;
}

// A segment is what the frame leaves after a fixed overhead, 40 bytes for a key and 26 for
// firmware: 1024 - 40 = 984, 1024 - 26 = 998 and 64 - 26 = 38.
TEST(SegmentLengths, FromTheLargestFrame) {
    EXPECT_EQ(key_seg_len(1024), 984);
    EXPECT_EQ(firmware_seg_len(1024), 998);
    EXPECT_EQ(firmware_seg_len(64), 38);
    // a frame too small for any data is an option error, not a transfer of nothing
    EXPECT_THROW(key_seg_len(40), QzbpCmdArgError);
    // A frame of exactly the overhead leaves 0 bytes, the largest size that must be refused.
    EXPECT_THROW(firmware_seg_len(26), QzbpCmdArgError);
}

class MaintFilesTest : public TempDirTest {
protected:
    // The base class goes first because it prepares the directory the tests work in. The print
    // level then hides messages below critical, as many tests provoke failures on purpose.
    void SetUp() override {
        TempDirTest::SetUp();
        print_set_level(LEVEL_CRITICAL);
    }
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    static Bytes random_bytes(std::size_t n, unsigned seed) {
        std::mt19937 gen(seed);
        Bytes b(n);
        for (auto& c : b) c = static_cast<std::uint8_t>(gen());
        return b;
    }
};

TEST_F(MaintFilesTest, EncryptionReadsBackAroundSegmentBoundaries) {
    const Bytes key = random_bytes(16, 7);
    for (const bool b64 : {false, true}) {
        // The sizes lie on and next to the 16-byte AES block and the multiples 4096 and 16384,
        // where an error in splitting the data would show; 0 covers the empty file.
        for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 4095u, 4096u, 4097u, 16383u, 16384u, 16385u, 40000u}) {
            SCOPED_TRACE(testing::Message() << n << " bytes, base64 " << b64);
            const Bytes plain = random_bytes(n, static_cast<unsigned>(n));
            put(file("plain"), plain);
            aes_file_encrypt(file("plain"), file("out/enc.aes"), key, b64);
            // The reader needs the same key and base64 setting as the writer. Reading 5000 bytes
            // at a time, which is no multiple of 16, keeps the reads out of step with the blocks.
            DataReaderAes reader(file("out/enc.aes"), key, b64);
            Bytes back;
            while (auto piece = reader.read(5000)) back.insert(back.end(), piece->begin(), piece->end());
            // The length is rounded up to whole blocks: 17 bytes come back as 32, and 0 stay 0.
            // This must be an ASSERT, as the comparisons below index into back by the plain
            // length.
            ASSERT_EQ(back.size(), (n + 15) / 16 * 16);
            EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
            // The filling is zeros, so the original length cannot be told from the decrypted data
            // alone.
            EXPECT_TRUE(std::all_of(back.begin() + static_cast<long>(n), back.end(), [](auto c) { return c == 0; }));
        }
    }
}

TEST_F(MaintFilesTest, PrivateTempFileReplacesAPlantedLink) {
    const fs::path temp = file("temp/temp.aes");
    private_temp_file_create(temp);
    struct stat st {};
    // lstat looks at the entry itself, so a link would not pass for the file it points to.
    ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(temp.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The link now points to a file that does not exist. Opening it for writing would create
    // victim, so its absence proves that the link was replaced and not followed.
    fs::remove(temp);
    fs::create_symlink(file("victim"), temp);
    private_temp_file_create(temp);
    EXPECT_FALSE(fs::exists(file("victim")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(temp)));
}

// Whoever can write to the directory could swap the file, so a linked directory and one open to
// group and others are both refused before anything is created in them.
TEST_F(MaintFilesTest, PrivateTempFileRefusesALinkedOrSharedDirectory) {
    fs::create_directory(file("elsewhere"));
    fs::create_directory_symlink(file("elsewhere"), file("linked"));
    EXPECT_THROW(private_temp_file_create(file("linked/temp.aes")), FileError);
    EXPECT_TRUE(fs::is_empty(file("elsewhere")));

    fs::create_directory(file("shared"));
    // The mode is set explicitly because the umask would normally take the write bits from a newly
    // created directory.
    fs::permissions(file("shared"), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    EXPECT_THROW(private_temp_file_create(file("shared/temp.aes")), FileError);
    EXPECT_TRUE(fs::is_empty(file("shared")));
}

TEST_F(MaintFilesTest, FileStepsFailClearly) {
    try {
        input_bytes_read(file("missing").string());
        ADD_FAILURE() << "read a missing file";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot read"), std::string::npos) << e.what();
    }
    // 0xE9 starts a three-byte sequence in UTF-8, but a newline follows, so the text cannot be
    // decoded.
    put(file("latin1"), Bytes{'c', 0xE9, '\n'});
    EXPECT_THROW(input_text_read(file("latin1").string()), DecodeError);
    EXPECT_THROW(input_bytes_read(dir_.string()), FileError);

    // A regular file stands where a directory is needed, so creating the parent of the output has
    // to fail.
    put(file("blocker"), Bytes{1});
    try {
        output_text_write(file("blocker/sub/out.json").string(), "{}");
        ADD_FAILURE() << "wrote below a regular file";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot create directory"), std::string::npos) << e.what();
    }

    // an answer that is not JSON leaves no file behind
    EXPECT_THROW(output_json_show(file("res/a.json").string(), "{\"broken\": [1,"), ValueError);
    // The answer is parsed before the output is opened; the other order would leave a broken file.
    EXPECT_FALSE(fs::exists(file("res/a.json")));
    output_json_show(file("res/b.json").string(), "{\"k\":\"\xE4\xB8\xAD\"}");
    EXPECT_EQ(get(file("res/b.json")), to_bytes("{\"k\":\"\xE4\xB8\xAD\"}"));  // as the device sent it
    // The three bytes E4 B8 AD are U+4E2D. The reindented form escapes them to ASCII, unlike the
    // file above, which keeps the bytes.
    EXPECT_EQ(json_reindent("{\"k\":\"\xE4\xB8\xAD\"}"), "{\n    \"k\": \"\\u4e2d\"\n}");
}

TEST_F(MaintFilesTest, AnswerJsonWrittenOnlyOnSuccess) {
    const std::string out = file("out.json").string();
    DataObject failed;
    failed.set_item("status", -22);
    // A status other than 0 is handed back to the caller as it is, without an exception and
    // without a file.
    EXPECT_EQ(answer_json_write(failed, {}, out), -22);
    EXPECT_FALSE(fs::exists(out));
    DataObject ok;
    ok.set_item("status", 0);
    ok.set_item("json", "{\"a\": 1}");
    EXPECT_EQ(answer_json_write(ok, {}, out), 0);
    EXPECT_EQ(get(out), to_bytes("{\"a\": 1}"));
    // No record: the client's failure is the report.
    const ClientFailure lost{ClientFailureKind::no_answer, "req_set_debug", "DEBUG: no answer from the device"};
    try {
        answer_json_write(std::nullopt, lost, out);
        ADD_FAILURE() << "no failure";
    } catch (const ClientError& e) {
        // The message joins the request name, the text for the kind of failure and the detail. The
        // detail here repeats the kind's words, hence the doubled phrase.
        EXPECT_STREQ(e.what(), "req_set_debug: no answer from the device: DEBUG: no answer from the device");
        EXPECT_EQ(e.failure().kind, ClientFailureKind::no_answer);
    }
}

}  // namespace
}  // namespace qzbp
