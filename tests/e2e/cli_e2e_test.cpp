// Runs the real qzbpcmd (and qzbpcmd_e2e, the same program with test
// subcommands) in a temporary working directory and checks exit statuses,
// result lines and messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // as the shell sees it
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// In a forked child: runs the program in `dir` with `out_fd` as its standard
// output, dir/.stderr as its standard error and dir/.stdin (when there is
// one) or no input.
[[noreturn]] void exec_in(const fs::path& dir, const std::string& program, const std::vector<std::string>& args,
                          int out_fd) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int e = open((dir / ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out_fd, 1);
    dup2(e, 2);
    const int in = open(fs::exists(dir / ".stdin") ? (dir / ".stdin").c_str() : "/dev/null", O_RDONLY);
    dup2(in, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

// With `interrupt_when` the program gets SIGINT once that text shows on its
// standard output (as Ctrl-C would send it).
Outcome run_in(const fs::path& dir, const std::string& program, const std::vector<std::string>& args,
               const std::string& interrupt_when = "") {
    const fs::path out = dir / ".stdout", err = dir / ".stderr";
    const pid_t pid = fork();
    if (pid == 0) exec_in(dir, program, args, open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    int wstatus = 0;
    if (!interrupt_when.empty()) {
        for (int i = 0; i < 1000 && slurp(out).find(interrupt_when) == std::string::npos; ++i) usleep(10000);
        kill(pid, SIGINT);
    }
    waitpid(pid, &wstatus, 0);
    Outcome r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// Runs the program with its standard output on a pipe. The test reads
// `read_lines` lines and then closes its end (-1: never reads until the end).
// Gives up on a program still running after `limit_s` (killed, hung set).
struct PipedOutcome {
    int status = -1;  // as the shell sees it
    bool signaled = false;
    bool hung = false;
};
PipedOutcome run_piped(const fs::path& dir, const std::string& program, const std::vector<std::string>& args,
                       int read_lines, int limit_s) {
    int p[2];
    if (pipe(p) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        exec_in(dir, program, args, p[1]);
    }
    close(p[1]);
    if (read_lines >= 0) {
        int seen = 0;
        char c;
        while (seen < read_lines && read(p[0], &c, 1) == 1) seen += c == '\n';
        close(p[0]);
    }
    PipedOutcome r;
    int wstatus = 0;
    for (int i = 0; i < limit_s * 100 && waitpid(pid, &wstatus, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid, &wstatus, WNOHANG) == 0) {
        r.hung = true;
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
    }
    if (read_lines < 0) close(p[0]);
    r.signaled = WIFSIGNALED(wstatus);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return r;
}

// A line "[hh:mm:ss.mmm] [QzbpcmdRunner...] __TRUE__" (or __FALSE__).
bool has_result_line(const std::string& out) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 16 || line[0] != '[' || line[13] != ']') continue;
        bool clock = true;
        for (size_t i = 1; i < 13; ++i)
            clock = clock && (i == 3 || i == 6 ? line[i] == ':' : i == 9 ? line[i] == '.' : std::isdigit(line[i]));
        const std::string rest = line.substr(14);
        const auto close = rest.find("] __");
        if (clock && rest.rfind(" [QzbpcmdRunner", 0) == 0 && close != std::string::npos &&
            (rest.substr(close + 2) == "__TRUE__" || rest.substr(close + 2) == "__FALSE__"))
            return true;
    }
    return false;
}

class CliE2E : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qzbp_cli_e2e_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    Outcome qzbpcmd(const std::vector<std::string>& args) { return run_in(dir_, QZBPCMD_PATH, args); }
    Outcome with_subcmds(const std::vector<std::string>& args) { return run_in(dir_, QZBPCMD_E2E_PATH, args); }

    fs::path dir_;
};

// One row: program, arguments, exit status, text on stdout, text on stderr,
// result line expected ("" for none).
struct Case {
    bool test_subcmds;
    std::vector<std::string> args;
    int status;
    std::string out_has;
    std::string err_has;
    std::string result;  // "[QzbpcmdRunner.x] __TRUE__" or empty for no result line
};

TEST_F(CliE2E, ExitStatusesAndResultLines) {
    const Case cases[] = {
        {false, {}, 0, "", "", "[QzbpcmdRunner] __TRUE__"},
        {false, {"--logc_level", "BOGUS"}, 255, "ValueError", "", "[QzbpcmdRunner] __FALSE__"},
        {false,
         {"--bogus"},
         255,
         "qzbpcmd: error: The following argument was not expected: --bogus",
         "Usage: qzbpcmd",
         ""},
        {false, {"--logc", "5"}, 255, "--logc: 5 not in {0,1}", "Usage:", ""},
        // a misspelt subcommand is named first, with the nearest real ones
        {false,
         {"getsn", "--devices", "devs.json"},
         255,
         "qzbpcmd: error: unknown subcommand 'getsn'; did you mean get_sn, set_sn?",
         "Usage: qzbpcmd",
         ""},
        {false, {"--mtu", "512", "xyzzy"}, 255, "unknown subcommand 'xyzzy' (qzbpcmd --help lists them)", "Usage:", ""},
        // unexpected words in the order typed
        {false, {"--bogus", "getsn"}, 255, "The following arguments were not expected: --bogus getsn", "Usage:", ""},
        {false, {"--m", "5"}, 255, "ambiguous option: --m could match --mtu, --mfu", "Usage:", ""},
        {false,
         {"--ack", "3000", "--logc_level", "INFO"},
         0,
         "\"ack_timeout_ms\": 3000",
         "",
         "[QzbpcmdRunner] __TRUE__"},
        {true, {"get_sn", "--devices", "d.json"}, 0, "devices=d.json", "", "[QzbpcmdRunner.get_sn] __TRUE__"},
        {true, {"get_sn", "--dev", "d.json", "--id", "-1"}, 0, "devices=d.json", "", "[QzbpcmdRunner.get_sn] __TRUE__"},
        {true, {"get_sn"}, 255, "--devices is required", "Usage: qzbpcmd get_sn", ""},
        {true, {"get_sn", "--devices", "d", "--mtu", "5"}, 255, "not expected", "", ""},
        {true, {"--level", "debug", "get_sn", "--devices", "d"}, 255, "error:", "", ""},
        {true, {"is_login"}, 255, "", "", "[QzbpcmdRunner.is_login] __FALSE__"},
        {true, {"nothing"}, 0, "", "", "[QzbpcmdRunner.nothing] __TRUE__"},
        {true, {"boom"}, 255, "ValueError: boom failed", "", "[QzbpcmdRunner.boom] __FALSE__"},
        {true,
         {"--login", "hunter2", "--logc_level", "INFO", "nothing"},
         0,
         "\"login\": \"******\"",
         "",
         "[QzbpcmdRunner.nothing] __TRUE__"},
    };
    for (const auto& c : cases) {
        std::string label = c.test_subcmds ? "qzbpcmd_e2e" : "qzbpcmd";
        for (const auto& a : c.args) label += " " + a;
        const Outcome r = c.test_subcmds ? with_subcmds(c.args) : qzbpcmd(c.args);
        EXPECT_EQ(r.status, c.status) << label << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << label << "\n" << r.out;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << label << "\n" << r.err;
        const bool has_line = has_result_line(r.out);
        if (c.result.empty()) {
            EXPECT_FALSE(has_line) << label << "\n" << r.out;
        } else {
            EXPECT_TRUE(has_line && r.out.find(c.result + "\n") != std::string::npos) << label << "\n" << r.out;
        }
        EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << label;
    }
}

TEST_F(CliE2E, InterruptEndsThroughTheFailureHandler) {
    const Outcome r = run_in(dir_, QZBPCMD_E2E_PATH, {"wait"}, "waiting");
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_NE(r.out.find("Exception Interrupted: "), std::string::npos) << r.out;
    EXPECT_FALSE(has_result_line(r.out));
}

TEST_F(CliE2E, LogFileGetsTheMaskedOptionRecord) {
    const Outcome r = with_subcmds({"--logf_path", "logs/run", "--login", "hunter2", "nothing"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir_ / "logs")) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string log = slurp(files[0]);
    EXPECT_NE(log.find("version 9.1.1"), std::string::npos) << log;
    EXPECT_NE(log.find("\"login\": \"******\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"subfunc\": \"cmd_name=nothing func=nothing flags=0 prepare_func=None \""), std::string::npos)
        << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

// The log file of a run with --logf_path logs/run.
std::string only_log(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir / "logs")) files.push_back(e.path());
    return files.size() == 1 ? slurp(files[0]) : "";
}

// Nobody reads standard output (a full pipe, a paused terminal): the program
// still ends, within a bound, and the log file holds every line and is closed.
TEST_F(CliE2E, StalledStandardOutputDoesNotHoldTheExit) {
    // About 300 KB: more than a pipe holds, less than the print queue's bound.
    const PipedOutcome r =
        run_piped(dir_, QZBPCMD_E2E_PATH, {"--logf_path", "logs/run", "flood", "--lines", "3000"}, -1, 60);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0);
    const std::string log = only_log(dir_);
    EXPECT_NE(log.find("flood 2999 ...."), std::string::npos);
    EXPECT_NE(log.find("[QzbpcmdRunner.flood] __TRUE__"), std::string::npos);
    EXPECT_TRUE(log.ends_with(" close\n")) << log.substr(log.size() > 300 ? log.size() - 300 : 0);
}

// qzbpcmd ... | head -1: the closed output ends console printing, not the
// process; the run ends through its usual exit with the log file complete.
TEST_F(CliE2E, ClosedStandardOutputEndsThroughTheUsualExit) {
    const PipedOutcome r =
        run_piped(dir_, QZBPCMD_E2E_PATH, {"--logf_path", "logs/run", "flood", "--lines", "20000"}, 1, 60);
    EXPECT_FALSE(r.hung);
    EXPECT_FALSE(r.signaled) << "ended by signal " << r.status - 128;
    EXPECT_EQ(r.status, 0);
    const std::string log = only_log(dir_);
    EXPECT_NE(log.find("console output stops"), std::string::npos);
    EXPECT_NE(log.find("flood 19999 ...."), std::string::npos);
    EXPECT_NE(log.find("[QzbpcmdRunner.flood] __TRUE__"), std::string::npos);
    EXPECT_TRUE(log.ends_with(" close\n"));
}

TEST_F(CliE2E, VersionPrintsTheVersionAndAnEmptyLine) {
    for (const char* flag : {"--version", "-v", "--vers"}) {
        const Outcome r = qzbpcmd({flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.out, "9.1.1\n\n") << flag;
    }
}

TEST_F(CliE2E, HelpListsOptionsWithDefaultsAndSubcommands) {
    const Outcome r = with_subcmds({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* text : {"QZBP 客户端命令行工具", "--mtu INT=1024", "软件版本：9.1.1", "--logc INT:{0,1}=1",
                             "--interface_preferred TEXT:{udpm,com,mqtt,ble,tesk}=udpm", "登录后的保活包发送（S）",
                             "subcommands:", "get_sn", "读取序列号"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    EXPECT_LT(r.out.find("  boom"), r.out.find("  get_sn"));  // alphabetical
    EXPECT_FALSE(has_result_line(r.out));
}

// Help and version inside the console show their text and the console goes
// on with the next line; the console itself ends as usual.
TEST_F(CliE2E, HelpInsideTheConsoleGoesOnWithTheNextLine) {
    write(".stdin", "get_sn -h\nget_sn --help\n--version\n-h\nget_sn --devices d.json\nquit\n");
    const Outcome r = with_subcmds({"console"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    size_t helps = 0;
    for (size_t at = r.out.find("Usage: qzbpcmd get_sn"); at != std::string::npos;
         at = r.out.find("Usage: qzbpcmd get_sn", at + 1))
        ++helps;
    EXPECT_EQ(helps, 2u) << r.out;
    EXPECT_NE(r.out.find(">>> 9.1.1\n"), std::string::npos) << r.out;  // after the prompt
    EXPECT_NE(r.out.find("subcommands:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("devices=d.json"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[QzbpcmdRunner.get_sn] __TRUE__\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[QzbpcmdRunner.console] __TRUE__\n"), std::string::npos) << r.out;
}

// Without --twice_aes the encryption needs neither a device nor a devices file.
TEST_F(CliE2E, EncryptAesWithoutADevice) {
    write("fw.bin", std::string(1000, 'f'));
    write("fw.key", "0123456789abcdef");
    struct Row {
        std::vector<std::string> devices;  // the --devices part of the command line
        std::string twice;
        int status;
        std::string out_has;
    };
    const Row rows[] = {
        {{}, "0", 0, "[QzbpcmdRunner.encrypt_aes] __TRUE__"},
        {{"--devices", "nobody.json"}, "0", 0, "[QzbpcmdRunner.encrypt_aes] __TRUE__"},
        // the second layer comes from the device: then the devices file is needed
        {{}, "1", 255, "--devices is required with --twice_aes 1"},
        {{"--devices", "nobody.json"}, "1", 255, "--devices: No such file: nobody.json"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args{"encrypt_aes"};
        args.insert(args.end(), row.devices.begin(), row.devices.end());
        for (const char* a : {"--file", "fw.bin", "--new_file", "fw.aes", "--key_file", "fw.key", "--twice_aes"})
            args.push_back(a);
        args.push_back(row.twice);
        fs::remove(dir_ / "fw.aes");
        const Outcome r = qzbpcmd(args);
        const std::string label = (row.devices.empty() ? "no --devices" : row.devices[1]) + " twice " + row.twice;
        EXPECT_EQ(r.status, row.status) << label << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(row.out_has), std::string::npos) << label << "\n" << r.out;
        std::error_code ec;
        EXPECT_EQ(fs::file_size(dir_ / "fw.aes", ec), row.status == 0 ? 1008u : static_cast<std::uintmax_t>(-1))
            << label;
    }
}

#ifdef QZBPS_SIM_PATH
TEST_F(CliE2E, SimulatorVersionAsQzbpcmdPrintsIt) {
    const Outcome mine = qzbpcmd({"--version"});
    for (const char* flag : {"--version", "-v"}) {
        const Outcome r = run_in(dir_, QZBPS_SIM_PATH, {flag});
        EXPECT_EQ(r.status, 0) << flag << r.err;
        EXPECT_EQ(r.out, mine.out) << flag;
    }
}
#endif

TEST_F(CliE2E, WrongConfigSuffixStopsWithStatus2) {
    write("cfg.txt", "{}");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--config", "cfg.txt"}, {"--conf=cfg.txt"}, {"--config", "cfg.txt", "--bogus"}}) {
        const Outcome r = qzbpcmd(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("--config: Not support " + (fs::canonical(dir_) / "cfg.txt").string()), std::string::npos)
            << r.err;
        EXPECT_FALSE(has_result_line(r.out));
    }
}

TEST_F(CliE2E, ConfigurationFromJsonFile) {
    write("config.json", R"({"logc_level": "INFO", "mtu": 512, "MFU": 9, "devices": "devs.json"})");
    Outcome r = with_subcmds({"get_sn"});  // --devices comes from the file
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"mtu\": 512"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"mfu\": 1024"), std::string::npos) << r.out;  // JSON keys are not lower-cased
    EXPECT_NE(r.out.find("devices=devs.json"), std::string::npos) << r.out;
    // ... yet the help still lists --devices as required
    r = with_subcmds({"get_sn", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--devices TEXT=devs.json REQUIRED"), std::string::npos) << r.out;
}

TEST_F(CliE2E, ConfigurationFromSettingsModule) {
    write("config.conf", "LOGC_LEVEL = \"INFO\"\nMTU = 512\n_hidden = 1\n");
    Outcome r = qzbpcmd({});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"mtu\": 512"), std::string::npos) << r.out;
    // the same through --config, and the command line still wins
    fs::rename(dir_ / "config.conf", dir_ / "other.conf");
    r = qzbpcmd({"--config", "other.conf", "--mtu", "77"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"mtu\": 77"), std::string::npos) << r.out;
}

TEST_F(CliE2E, UnreadableConfigurationEndsThroughTheFailureHandler) {
    write("config.json", "[1, 2");
    const Outcome r = qzbpcmd({});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Exception ValueError: "), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(has_result_line(r.out));
}

// The failure names the file, then says what and where, as the JSON reader does.
TEST_F(CliE2E, ConfigurationThatIsNotJsonIsNamed) {
    write("config.json", "{x: 1}");
    write("other.json", "{\"mtu\": 512,\n \"mfu\" 9}");
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const Row rows[] = {
        {{},
         "Exception ValueError: ./config.json: Expecting property name enclosed in double quotes: line 1 column 2 "
         "(char 1)"},
        {{"--config", "other.json"},
         "Exception ValueError: " + (fs::canonical(dir_) / "other.json").string() +
             ": Expecting ':' delimiter: line 2 column 8 (char 20)"},
    };
    for (const Row& row : rows) {
        const Outcome r = qzbpcmd(row.args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(row.message + "\n"), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(has_result_line(r.out));
    }
}

}  // namespace
