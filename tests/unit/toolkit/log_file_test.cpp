/*
 * Checks how printed lines reach a log file: how the file is named and created, which lines it
 * gets beside the console, how it is closed, and which earlier files are deleted. The fixture adds
 * a fresh temporary directory to the console capture; tests log into it through begin_log, or
 * drive FileLogger and the trimming function directly. The print manager is one per process, so
 * the order matters: print_log_file() is read before print_done(), which closes the log and
 * empties that name, and the content is read afterwards. The exit test does its logging in child
 * processes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "print_capture.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/print_manager.hpp"
#include "toolkit/process_exit.hpp"
#include "toolkit/time.hpp"

namespace qzbp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAreArray;

class LogFileTest : public testing::PrintCapture {
protected:
    // The base goes first, so a log still open is closed and the levels are at their defaults
    // before the directory exists. If ASSERT_NE fails it leaves only this function, but gtest then
    // skips the test body, so no test runs with an empty dir_.
    void SetUp() override {
        PrintCapture::SetUp();
        std::string pattern = (fs::temp_directory_path() / "qzbp-log-XXXXXX").string();
        // mkdtemp writes the final name over the X's, so it needs a writable buffer, and the
        // string holds the real path afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Closes any open log before its directory is removed.
        PrintCapture::TearDown();
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the teardown.
        fs::remove_all(dir_, ec);
    }

    // An earlier log file of `size` bytes whose time lies `age_hours` back.
    void old_file(const std::string& name, std::size_t size, double age_hours) {
        // The temporary stream is flushed and closed at the end of this statement; a later write
        // would replace the time set below.
        std::ofstream(dir_ / name) << std::string(size, 'x');
        // Fractional hours need the explicit cast to the file clock's ticks: 0.5 becomes 1800
        // seconds.
        const auto when =
            fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(
                                                   std::chrono::duration<double, std::ratio<3600>>(age_hours));
        fs::last_write_time(dir_ / name, when);
    }

    // Directory order is unspecified; the set sorts the names, so tests can compare them as a
    // sequence.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
        return out;
    }

    // A file that cannot be opened gives an empty list rather than an exception, so the caller's
    // size check reports it.
    static std::vector<std::string> read_lines(const fs::path& path) {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    fs::path dir_;
};

// The log's name is predictable: a link (or file) planted under it beforehand
// is never followed nor overwritten; the log moves to the next free name and
// is readable by its owner alone.
TEST_F(LogFileTest, NewFileIsExclusiveOwnerOnlyAndNeverFollowsALink) {
    const fs::path victim = dir_ / "victim.txt";
    std::ofstream(victim) << "precious\n";
    const std::string planted_link = "run-2024-03-02_140327519.log";
    const std::string planted_file = "run-2024-03-02_140327520.log";
    // The two planted names differ by one in the last digit, so a logger that steps from the
    // link's name to the next number finds that one taken as well.
    fs::create_symlink(victim, dir_ / planted_link);
    std::ofstream(dir_ / planted_file) << "earlier\n";
    for (const std::string& name : {planted_link, planted_file}) {
        FileLogger logger(LEVEL_INFO, dir_, name, "run", ".log");
        logger.write("hello");
        logger.close();
        EXPECT_NE(logger.file_name(), name);
        // The replacement name must keep the dated form, or later trimming could not tell the file
        // as one of the stem's own.
        EXPECT_THAT(logger.file_name(), MatchesRegex(R"(run-[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{9}\.log)"));
        const auto logged = read_lines(logger.path());
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged[0], "hello");
        // The mask drops the set-id and sticky bits; what remains must be exactly 0600.
        EXPECT_EQ(fs::status(logger.path()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_THAT(read_lines(victim), ElementsAre("precious"));
    EXPECT_TRUE(fs::is_symlink(dir_ / planted_link));
    EXPECT_THAT(read_lines(dir_ / planted_file), ElementsAre("earlier"));
}

TEST_F(LogFileTest, DatedFileCreatedAtFirstLineAndClosed) {
    // Neither "sub" nor "deeper" exists yet, so the log has to create both levels.
    begin_log((dir_ / "sub" / "deeper" / "run").string(), "INFO");
    const fs::path file = print_log_file();
    EXPECT_EQ(file.parent_path(), dir_ / "sub" / "deeper");
    EXPECT_THAT(file.filename().string(), MatchesRegex(R"(run-[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{9}\.log)"));
    // With the queue empty, the file's absence cannot be put down to a line still on its way.
    print_flush();
    EXPECT_FALSE(fs::exists(file));  // nothing delivered yet

    print_debug("below the file's level");
    print_info("to the file", 7);
    print_flush();
    EXPECT_TRUE(fs::exists(file));
    print_done();
    // A second call must add no second closing line: the match below allows exactly two lines, the
    // INFO one and the close.
    print_done();  // nothing more
    EXPECT_EQ(print_log_file(), "");
    EXPECT_THAT(
        read_lines(file),
        ElementsAre(MatchesRegex(R"(\[[0-9:.]{12}\] \[INFO\] \[log_file_test\.cpp:[0-9]+:TestBody\] to the file 7)"),
                    MatchesRegex(R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] \[print\.cpp\] )" +
                                 file.filename().string() + " close")));
}

TEST_F(LogFileTest, SuffixKeptAndNoSuffixInWorkingDirectory) {
    // Shares the first log's .txt suffix but neither log's stem, so no begin_log here may count it
    // among its earlier files.
    old_file("keep.txt", 10, 0);
    begin_log((dir_ / "app.txt").string());
    EXPECT_THAT(fs::path(print_log_file()).filename().string(), MatchesRegex(R"(app-.*_[0-9]{9}\.txt)"));
    print_done();

    // The working directory belongs to the whole process. It stays changed until print_done(),
    // because the file is created at the first line and its name is relative, and it is restored
    // before the checks, which therefore join the name with dir_.
    const auto cwd = fs::current_path();
    fs::current_path(dir_);
    begin_log("out");
    const std::string file = print_log_file();
    print_info("x");
    print_done();
    fs::current_path(cwd);
    EXPECT_THAT(file, MatchesRegex(R"(out-[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{9}\.log)"));
    EXPECT_TRUE(fs::exists(dir_ / file));
    EXPECT_TRUE(fs::exists(dir_ / "keep.txt"));
}

TEST_F(LogFileTest, DefaultRoutingConsoleAtErrorFileAtInfo) {
    print_set_level("ERROR");
    // The three -1 switch off the limits on earlier files, as in the "no limits" trim case.
    begin_log((dir_ / "run").string(), "INFO", -1, -1, -1);
    print_info("info line");
    print_error("error line");
    const auto console = lines();
    const fs::path file = print_log_file();
    print_done();
    ASSERT_EQ(console.size(), 1u);
    EXPECT_THAT(console[0], ::testing::EndsWith("] error line"));
    const auto logged = read_lines(file);
    // Three lines: info, error and the closing line. The console, at ERROR, got only one.
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_THAT(logged[0], ::testing::EndsWith("] info line"));
    EXPECT_THAT(logged[1], ::testing::EndsWith("] error line"));
}

TEST_F(LogFileTest, ConsoleOffStillLogsToFile) {
    print_off();
    begin_log((dir_ / "run").string(), 1, -1, -1, -1);
    // The console is off, yet the file takes level 1, which is DEBUG; one willing output is
    // enough.
    EXPECT_TRUE(can_print(LEVEL_DEBUG));
    notice("n");
    print_debug("d");
    custom_print_ex(false, "file only");
    const fs::path file = print_log_file();
    print_done();
    EXPECT_TRUE(lines().empty());
    // The notice, the debug line, the custom line and the closing line.
    EXPECT_EQ(read_lines(file).size(), 4u);
    EXPECT_FALSE(can_print(LEVEL_CRITICAL));  // no output left
}

TEST_F(LogFileTest, SecondBeginLogIsIgnoredUntilDone) {
    begin_log((dir_ / "run").string(), 1, -1, -1, -1);
    const std::string first = print_log_file();
    begin_log((dir_ / "other").string(), 1, -1, -1, -1);
    EXPECT_EQ(print_log_file(), first);
    print_info("one");
    print_done();
    // Same stem again: if both logs start within one millisecond the first name is already taken,
    // so the names still differ. The -1 limits keep this call from deleting the first file.
    begin_log((dir_ / "run").string(), 1, -1, -1, -1);
    const std::string second = print_log_file();
    print_info("two");
    print_done();
    EXPECT_NE(second, first);  // a new stamp, the first file untouched
    EXPECT_EQ(read_lines(first).size(), 2u);
    EXPECT_EQ(read_lines(second).size(), 2u);
}

TEST_F(LogFileTest, EmptyPathDoesNothing) {
    begin_log("");
    EXPECT_EQ(print_log_file(), "");
}

TEST_F(LogFileTest, UncreatableDirectoryFails) {
    // A regular file in the place of a directory fails for every user, root included, which
    // permission bits would not.
    old_file("plain", 1, 0);
    EXPECT_THROW(begin_log((dir_ / "plain" / "run").string()), FileError);
    EXPECT_EQ(print_log_file(), "");
}

// Lines still queued at the end of the process reach the file, whether the
// program returns normally (statics destroyed) or leaves through exit_process.
// The death test's child runs this test again from the start; the environment
// hands it the parent's directory.
TEST(LogFileExit, ExitDrainsTheQueueAndClosesTheFile) {
    // Fork copies only the calling thread, so a plain forked child would have no print worker to
    // write the file. The threadsafe style starts the program anew, with a worker of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* inherited = std::getenv("QZBP_EXIT_TEST_DIR");
    fs::path dir;
    // The child for the second way passes the first EXPECT_EXIT without running its block, then
    // goes through the checks after it. They succeed only because it looks in the parent's
    // directory, where the first child's file lies.
    if (inherited) {
        dir = inherited;
    } else {
        std::string pattern = (fs::temp_directory_path() / "qzbp-exit-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        setenv("QZBP_EXIT_TEST_DIR", dir.c_str(), 1);
    }
    // Different statuses show that the intended way out was taken.
    const struct {
        const char* stem;
        int status;
        void (*leave)(int);
    } ways[] = {{"normal", 0, [](int s) { std::exit(s); }}, {"wrapper", 3, [](int s) { exit_process(s); }}};
    for (const auto& way : ways) {
        // The block leaves without print_flush() or print_done(), so up to 1000 lines can still be
        // queued when the exit begins. The empty pattern accepts whatever the child writes to
        // stderr.
        EXPECT_EXIT(
            {
                print_off();
                begin_log((dir / way.stem).string(), 1, -1, -1, -1);
                for (int i = 0; i < 1000; ++i) print_info("line", i);
                way.leave(way.status);
            },
            ::testing::ExitedWithCode(way.status), "");
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with(std::string(way.stem) + "-")) files.push_back(e.path());
        ASSERT_EQ(files.size(), 1u) << way.stem;
        std::ifstream in(files[0]);
        std::vector<std::string> logged;
        for (std::string line; std::getline(in, line);) logged.push_back(line);
        ASSERT_EQ(logged.size(), 1001u) << way.stem;
        EXPECT_THAT(logged[999], ::testing::EndsWith("] line 999"));
        EXPECT_THAT(logged[1000], ::testing::EndsWith(" close"));
    }
    // Otherwise a repeated run in this process would take itself for a child and use the deleted
    // directory.
    unsetenv("QZBP_EXIT_TEST_DIR");
    fs::remove_all(dir);
}

// Earlier files of stem "run", oldest first: 100, 200, 300 and 400 bytes,
// 10, 5, 2 and 0.5 days old; beside them files that are not its own.
struct TrimCase {
    const char* what;
    // A limit of -1 is off, while a count of 0 keeps no earlier file. The size is the total in
    // bytes over the stem's files, not per file.
    long long count, size, days;
    // Survivors among the stem's own files only; the foreign ones are expected in every case.
    std::vector<std::string> kept;
};

// LogFileTest is already a gtest fixture, so only the parameter interface is mixed in;
// TestWithParam would bring a second Test base.
class LogTrimTest : public LogFileTest, public ::testing::WithParamInterface<TrimCase> {};

TEST_P(LogTrimTest, TrimsBySizeThenAgeThenCount) {
    const auto& c = GetParam();
    // Creation times cannot be set back on a real file system: the trimming
    // is given them, the files' ages in hours by name.
    std::map<std::string, double> age_hours;
    const auto file = [&](const std::string& name, std::size_t size, double hours) {
        std::ofstream(dir_ / name) << std::string(size, 'x');
        age_hours[name] = hours;
    };
    file("run-2024-01-01_000000000.log", 100, 240);
    file("run-2024-01-06_000000000.log", 200, 120);
    file("run-2024-01-09_000000000.log", 300, 48);
    file("run-2024-01-10_120000000.log", 400, 12);
    // Each name misses the stem, the date or the suffix. At 1000 bytes and 500 hours they would be
    // the first to go, and counting them would push the "exact total size" case over its limit.
    const std::vector<std::string> foreign = {"run.log", "runner-2024-01-01_000000000.log",
                                              "run-2024-01-01_000000000.txt", "other-2024.log", "notes"};
    for (const auto& f : foreign) file(f, 1000, 500);

    const double now_s = time_now_s();
    // The callback turns an age back into a creation time in seconds. The second file is 120 hours
    // old, exactly 5 days, and the "age 5 days" case expects it gone.
    print_detail::trim_log_files(dir_, "run", ".log", c.count, c.size, c.days,
                                 [&](const fs::path& p) { return now_s - age_hours.at(p.filename().string()) * 3600; });

    std::vector<std::string> expected = foreign;
    expected.insert(expected.end(), c.kept.begin(), c.kept.end());
    const auto found = names();
    EXPECT_THAT(std::vector<std::string>(found.begin(), found.end()), UnorderedElementsAreArray(expected)) << c.what;
}

// The names written in the test above, oldest first; both places must change together.
const std::string A = "run-2024-01-01_000000000.log", B = "run-2024-01-06_000000000.log",
                  C = "run-2024-01-09_000000000.log", D = "run-2024-01-10_120000000.log";

// Deletion starts with the oldest. With size 450 the total falls from 1000 to 900, 700 and 400, so
// only D stays. With 1, 900 and 6, size removes A, age spares B at 5 days, and the count then
// leaves D alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogTrimTest,
    ::testing::Values(TrimCase{"no limits", -1, -1, -1, {A, B, C, D}}, TrimCase{"defaults delete all", 0, 0, 0, {}},
                      TrimCase{"count 0", 0, -1, -1, {}}, TrimCase{"count 2 keeps the newest", 2, -1, -1, {C, D}},
                      TrimCase{"exact total size", -1, 1000, -1, {A, B, C, D}},
                      TrimCase{"one byte less", -1, 999, -1, {B, C, D}},
                      TrimCase{"size deletes until within", -1, 450, -1, {D}},
                      TrimCase{"age 5 days", -1, -1, 5, {C, D}}, TrimCase{"age 1 day", -1, -1, 1, {D}},
                      TrimCase{"size, then age, then count", 1, 900, 6, {D}},
                      TrimCase{"size then count", 2, 950, -1, {C, D}}));

// A file's age is its creation (or status change), never its modification
// time: a log copied back with its old times, or touched, is as old as the
// copy. Through begin_log, with the file system's own times.
TEST_F(LogFileTest, AgeComesFromCreationNotModification) {
    old_file("run-2024-01-01_000000000.log", 10, 24 * 30);  // modified a month ago, created now
    const double before_s = time_now_s();
    const double created = print_detail::log_file_created_s(dir_ / "run-2024-01-01_000000000.log");
    // An hour of slack is far more than clock granularity and far less than the 720 hours a
    // modification time would show.
    EXPECT_GT(created, before_s - 3600);
    // A limit of 5 days: judged by its modification time, 30 days back, the file would be deleted
    // here.
    begin_log((dir_ / "run").string(), 1, -1, -1, 5);
    print_done();  // no line: the new file never appears
    EXPECT_THAT(names(), ::testing::ElementsAre("run-2024-01-01_000000000.log"));
}

}  // namespace
}  // namespace qzbp
