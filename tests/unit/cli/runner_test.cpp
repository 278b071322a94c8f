// The runner driven in-process with subcommands defined here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "cli/args_parser.hpp"
#include "cli/path_types.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_runner.hpp"
#include "discovery/scan_records.hpp"
#include "protocol/code_tables.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/time.hpp"

namespace qzbp {
namespace {

namespace fs = std::filesystem;

// Thrown by TestRunner::exit where the process would otherwise end with status 0. It derives from
// nothing, so a handler for std::exception does not stop it and a test can catch it outside
// run_step.
struct HelpExit {
    int status;
};

// What the test subcommands return, set per test.
CmdResult g_result;
// Read by the prepare function of echo when it is called, not when the table is built, so a test
// may set it after constructing its runner.
bool g_prepare_fails = false;
// The options the last subcommand was called with. Null means that no subcommand function ran,
// which the rejection tests rely on; SetUp therefore has to clear it.
std::shared_ptr<DataObject> g_seen;

// Stands behind both test subcommands. It keeps a copy of the record, so a test can read the
// options after run_step has returned, and it hands back whatever result the test put in g_result
// beforehand.
CmdResult record_call(DataObject& args) {
    g_seen = std::make_shared<DataObject>(args);
    return g_result;
}

constexpr SubcmdEntry kTable[] = {
    // deliberately out of order: help must still be alphabetical
    {"_subcmd_zeta",
     [](Subcmd& s) {
         // No options, no prepare function and flags 0: the shortest line that reaches
         // record_call, used where just the global options or the result matter.
         s.subcmd_create({"zeta", record_call}, {}, 0, std::nullopt, std::string());
     }},
    {"_subcmd_echo",
     [](Subcmd& s) {
         // subcmd_create returns the new subcommand's parser, to which the options are then added.
         // The prepare function travels with its name, and that name reappears in the subfunc text
         // as prepare_func=args_devices_prepare, next to flags=1 for CMD_FLAGS_LOGIN.
         ArgsParserWithConfig& p = s.subcmd_create({"echo", record_call},
                                                   {"args_devices_prepare",
                                                    [](DataObject&) {
                                                        if (g_prepare_fails) throw ValueError("prepare failed");
                                                    }},
                                                   CMD_FLAGS_LOGIN, std::nullopt, "回显");
         // The one required option here: a bare "echo" is rejected unless a configuration file
         // supplies devices.
         p.add_text("--devices", std::nullopt, "设备信息的文件路径").required();
         p.add_text("--mac", std::nullopt, "mac");
         p.add_int("--id", 0, "id");
         p.add_flag("--append", "-a", "追加");
         p.add_int("--count", 65535, "count");
     }},
};

// Replaces just the ending with status 0, the one for help and version. Other statuses still take
// the base class's path, so rejected lines are tested with the real behaviour.
class TestRunner : public QzbpcmdRunner {
public:
    TestRunner() : QzbpcmdRunner(kTable) {}
    void exit(int status, const std::string& message) override {
        if (status == 0) throw HelpExit{0};
        QzbpcmdRunner::exit(status, message);
    }
};

// Gives each test an empty current directory, because the runner picks up a config.json or
// settings module from there without being told. A file left by another test would change the
// defaults. The process id in the name keeps test processes running at the same time apart.
class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qzbp_runner_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Must be saved before the change of directory. TearDown goes back to it before deleting
        // dir_, so the process is not left in a directory that no longer exists.
        old_ = fs::current_path();
        fs::current_path(dir_);
        // The process arguments outlive a test. Without this reset the "echo -h" set by
        // HelpKeepsRequiredOptionsRequired would still be in force for the tests that follow it.
        set_process_args({});
        g_result = CmdResult();
        g_prepare_fails = false;
        g_seen.reset();
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
        // The print switch and level belong to the process and not to a runner, so they are put
        // back for the tests that come next.
        print_on();
        print_set_level(LEVEL_ERROR);
    }
    // The name is relative and so lands in dir_ once SetUp has run. The temporary stream closes at
    // the end of the statement, which means the text is on disk before a runner is built to read
    // it.
    static void write(const std::string& name, const std::string& text) { std::ofstream(name) << text; }

    fs::path dir_, old_;
};

// kTable holds zeta before echo, so finding echo at index 0 shows that the runner sorts and does
// not just keep the table's order.
TEST_F(RunnerTest, SubcommandsRegisterInNameOrder) {
    TestRunner runner;
    ASSERT_EQ(runner.subparsers().size(), 2u);
    EXPECT_EQ(runner.subparsers()[0]->prog(), "qzbpcmd echo");
    EXPECT_EQ(runner.subparsers()[1]->prog(), "qzbpcmd zeta");
}

TEST_F(RunnerTest, ResultNormalisation) {
    // An empty result and true both become 0, false becomes -1, and integers pass through
    // unchanged, negative ones included.
    const struct {
        CmdResult result;
        int expected;
    } cases[] = {
        {CmdResult(), 0}, {CmdResult(true), 0}, {CmdResult(false), -1}, {CmdResult(-2), -2}, {CmdResult(7), 7}};
    for (const auto& c : cases) {
        TestRunner runner;
        g_result = c.result;
        EXPECT_EQ(runner.run_step({"zeta"}), c.expected);
    }
    TestRunner runner;
    EXPECT_EQ(runner.run_step({}), 0);  // no subcommand: nothing to do, success
}

TEST_F(RunnerTest, RecordHoldsEveryOptionAndTheSubcommand) {
    TestRunner runner;
    // Mixes the ways to give a value: separate (--ack 3000), attached (--mtu=-5), and a negative
    // number on its own, where -1 after --id is a value and not an option. --ack and --dev are
    // shortened names, accepted because one option matches. The global options stand before the
    // subcommand.
    ASSERT_EQ(runner.run_step({"--ack", "3000", "--mtu=-5", "echo", "--dev", "d.json", "--id", "-1", "-a"}), 0);
    ASSERT_TRUE(g_seen);
    const DataObject& a = *g_seen;
    EXPECT_EQ(a.get_int("ack_timeout_ms"), 3000);
    EXPECT_EQ(a.get_int("mtu"), -5);
    // Options absent from the line are still in the record with their defaults, as are count below
    // and login, whose value is null.
    EXPECT_EQ(a.get_int("mfu"), 1024);
    EXPECT_EQ(a.get_str("interface_preferred"), "udpm");
    EXPECT_TRUE(a.attr("login").is_null());
    EXPECT_EQ(a.get_str("devices"), "d.json");
    EXPECT_EQ(a.get_int("id"), -1);
    EXPECT_TRUE(a.get_bool("append"));
    EXPECT_EQ(a.get_int("count"), 65535);
    const auto sf = subfunc_of(a);
    ASSERT_TRUE(sf);
    // Fields are joined as name=value with a blank after each, the last one included, so the
    // trailing blank is part of the expected text.
    EXPECT_EQ(sf->text(), "cmd_name=echo func=echo flags=1 prepare_func=args_devices_prepare ");
    EXPECT_TRUE(a.has("_config"));
    EXPECT_EQ(runner.current_args()->get_int("mtu"), -5);
}

TEST_F(RunnerTest, NoSubcommandMeansNoSubfunc) {
    TestRunner runner;
    ASSERT_EQ(runner.run_step({"--retry", "3"}), 0);
    // With no subcommand the run succeeds and the options are stored, but the record carries no
    // subfunc; code reading it has to check before use.
    EXPECT_FALSE(subfunc_of(*runner.current_args()));
    EXPECT_EQ(runner.current_args()->get_int("retry"), 3);
}

TEST_F(RunnerTest, RejectedCommandLinesGiveNoResult) {
    // A rejected line gives nullopt, which callers can tell from the -1 of a run that was accepted
    // and then failed. --m is ambiguous because it begins both --mtu and --mfu. The last row shows
    // that leftover arguments are noticed before the subcommand runs, since g_seen stays null.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},                               // unknown option
        {"echo"},                                  // missing required option
        {"--logc", "5"},                           // outside the choices
        {"--interface_preferred", "xyz"},          // outside the text choices
        {"--mtu", "abc"},                          // not an integer
        {"echo", "--devices", "d", "--mtu", "5"},  // global option after the subcommand
        {"--m", "5"},                              // ambiguous prefix
        {"nosuch"},                                // unknown subcommand
        {"zeta", "extra"},                         // argument nobody takes
    };
    for (const auto& args : cases) {
        TestRunner runner;
        EXPECT_EQ(runner.run_step(args), std::nullopt) << args[0];
        EXPECT_FALSE(g_seen) << args[0];
    }
}

TEST_F(RunnerTest, HelpAndVersionEndThroughTheExitBehaviour) {
    // --vers is a shortened --version, so abbreviations work for the options that end the run as
    // well.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"-h"}, {"echo", "-h"}, {"--vers"}}) {
        TestRunner runner;
        EXPECT_THROW(runner.run_step(args), HelpExit) << args[0];
    }
}

// Inside a console the same help and version texts show, and the next line runs.
TEST_F(RunnerTest, HelpAndVersionInsideAConsoleGoOn) {
    // The plain runner is needed here: TestRunner would throw HelpExit for status 0 and hide what
    // exit does once it no longer ends the program.
    QzbpcmdRunner runner(kTable);
    runner.set_exit_ends_program(false);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"-h"}, {"echo", "-h"}, {"echo", "--devices", "d", "--help"}}) {
        // The last row is a complete, valid echo line plus --help. Help still takes precedence:
        // there is no result and echo is not called.
        EXPECT_EQ(runner.run_step(args), std::nullopt) << args[0];
        EXPECT_FALSE(g_seen) << args[0];
    }
    // The same runner object is used again, which proves that showing help left it able to run a
    // subcommand.
    EXPECT_EQ(runner.run_step({"zeta"}), 0);
    EXPECT_TRUE(g_seen);
}

// A client whose tear-down is watched, and can be made to wait forever.
class WatchedClient : public QzbpClientBase {
public:
    // The two switches are independent: one makes destroy wait, the other raises a further
    // interrupt from inside it.
    explicit WatchedClient(bool hangs, bool interrupted_meanwhile = false)
        : QzbpClientBase(std::make_shared<DataObject>()),
          hangs_(hangs),
          interrupted_meanwhile_(interrupted_meanwhile) {}
    const char* kind_name() const override { return "WatchedClient"; }
    void destroy() override {
        // Counted before anything can block, while finished is counted last. A tear-down that was
        // cut short therefore shows as started 1 and finished 0, and a skipped one as 0 and 0.
        ++started;
        // Comes before the sleep so that the sleep meets an interrupt that is already pending.
        if (interrupted_meanwhile_) request_interrupt();  // Ctrl-C pressed again during the tear-down
        if (hangs_) sleep_ms(600000);                     // a device that never answers the logout
        ++finished;
    }
    // Static because the runner takes ownership of the client through a unique_ptr; the counts
    // must be readable without holding on to the object.
    static inline int started = 0;
    static inline int finished = 0;

private:
    bool hangs_;
    bool interrupted_meanwhile_;
};

TEST(InterruptTearDown, RunsOnceBoundedAndASecondCtrlCSkipsIt) {
    // One press asks for the tear-down and is used up by it, so nothing is pending afterwards. Two
    // presses mean that destroy is not called at all, and these are used up too. In the two
    // hanging rows destroy starts, does not reach its end, and an interrupt is left pending.
    const struct {
        const char* name;
        int interrupts;  // Ctrl-C presses before the tear-down starts
        bool hangs;
        bool interrupted_meanwhile;
        int started, finished;
        bool pending_after;  // an interrupt is pending again afterwards
    } cases[] = {
        {"one Ctrl-C: the tear-down runs", 1, false, false, 1, 1, false},
        {"two Ctrl-C: skipped", 2, false, false, 0, 0, false},
        {"a device that never answers: cut at the bound", 1, true, false, 1, 0, true},
        {"Ctrl-C during the tear-down: cut short", 1, true, true, 1, 0, true},
    };
    for (const auto& c : cases) {
        // The interrupt state and the static counters outlive a row. Without this reset the third
        // row's pending interrupt would count as an extra press in the fourth, which would then
        // skip the tear-down.
        clear_interrupt();
        WatchedClient::started = WatchedClient::finished = 0;
        QzbpcmdRunner runner(kTable);
        runner.client_set(std::make_unique<WatchedClient>(c.hangs, c.interrupted_meanwhile));
        for (int i = 0; i < c.interrupts; ++i) request_interrupt();
        // Has to come back long before the ten-minute sleep in destroy would end; without a
        // working bound the third row would stall the whole test run.
        runner.teardown_after_interrupt(50);
        EXPECT_EQ(WatchedClient::started, c.started) << c.name;
        EXPECT_EQ(WatchedClient::finished, c.finished) << c.name;
        EXPECT_EQ(interrupt_requested(), c.pending_after) << c.name;
    }
    // The last row ends with an interrupt pending, which must not reach the tests after this one.
    clear_interrupt();
}

TEST_F(RunnerTest, BadLogLevelFailsWithoutStoringTheOptions) {
    TestRunner runner;
    // The result is -1 and not nullopt: the parser takes any text for this option, and the level
    // is refused afterwards. The options are stored only once that check has passed, so
    // current_args stays null and nobody works with a half-accepted line.
    EXPECT_EQ(runner.run_step({"--logc_level", "BOGUS", "zeta"}), -1);
    EXPECT_FALSE(runner.current_args());
    EXPECT_FALSE(g_seen);
    EXPECT_EQ(runner.run_step({"--logc_level", "0", "zeta"}), -1);  // a digit below 1
}

TEST_F(RunnerTest, FailureInPreparationIsAFailedRun) {
    TestRunner runner;
    g_prepare_fails = true;
    // The ValueError thrown by the prepare function does not leave run_step; it becomes -1, and
    // the subcommand function is skipped.
    EXPECT_EQ(runner.run_step({"echo", "--devices", "d"}), -1);
    EXPECT_FALSE(g_seen);
}

TEST_F(RunnerTest, MacAndTagFlagsAreConverted) {
    TestRunner runner;
    // The text is turned into six bytes before echo sees it, whatever the letter case. In the
    // second run "0A2" leaves half a pair, and since the conversion follows parsing the outcome is
    // a failed run, -1, not a rejected line.
    ASSERT_EQ(runner.run_step({"echo", "--devices", "d", "--mac", "0A 22 33 44 55 ee"}), 0);
    EXPECT_EQ(g_seen->attr("mac").as_bytes(), (Bytes{0x0a, 0x22, 0x33, 0x44, 0x55, 0xee}));
    EXPECT_EQ(runner.run_step({"echo", "--devices", "d", "--mac", "0A2"}), -1);
}

TEST_F(RunnerTest, JsonConfigurationGivesDefaultsAndMakesRequiredOptional) {
    write("config.json", R"({"mtu": 512, "MFU": 9, "devices": "devs.json", "retry": "5", "enter": 7, "other": [1]})");
    TestRunner runner;
    // A bare echo passes although --devices is required, because the configuration supplies
    // devices.
    ASSERT_EQ(runner.run_step({"echo"}), 0);
    EXPECT_EQ(g_seen->get_int("mtu"), 512);
    EXPECT_EQ(g_seen->get_int("mfu"), 1024);  // JSON keys are taken as they stand
    EXPECT_EQ(g_seen->get_str("devices"), "devs.json");
    EXPECT_EQ(g_seen->get_int("retry"), 5);  // text converted like the command line would
    EXPECT_EQ(g_seen->get_int("enter"), 7);  // not checked against the choices
    // A key that matches no option is no error; it stays readable in the configuration.
    EXPECT_TRUE(runner.config()->has("other"));
    ASSERT_EQ(runner.run_step({"--mtu", "100", "echo", "--devices", "x"}), 0);  // the command line wins
    EXPECT_EQ(g_seen->get_int("mtu"), 100);
    EXPECT_EQ(g_seen->get_str("devices"), "x");
}

TEST_F(RunnerTest, HelpKeepsRequiredOptionsRequired) {
    write("config.json", R"({"devices": "devs.json"})");
    // Set before the runner is built, so that it sees a request for help. With -h present
    // --devices stays REQUIRED, whereas an ordinary run with the same file would make it optional.
    set_process_args({"echo", "-h"});
    TestRunner runner;
    ArgsParserWithConfig* echo = runner.find_subparser("echo");
    ASSERT_TRUE(echo);
    // The parser needs the configuration before format_help, or devs.json could not appear as the
    // default shown.
    echo->set_config(runner.config());
    const std::string help = echo->format_help();
    EXPECT_NE(help.find("--devices TEXT=devs.json REQUIRED"), std::string::npos) << help;
}

TEST_F(RunnerTest, SettingsModuleNamesAreLowerCased) {
    // On disk the path line reads r"C:\logs\x"; the r prefix keeps the backslashes as they are.
    // MTU and INTERFACE_PREFERRED reach the options mtu and interface_preferred by lower-casing,
    // and a name that starts with an underscore is left out of the configuration.
    write(std::string("config") + SETTINGS_MODULE_SUFFIX,
          "# settings\nMTU = 512\nlogf_path = r\"C:\\logs\\x\"\n_private = 1\nINTERFACE_PREFERRED = \"com\"\n"
          "progbar = False\n");
    TestRunner runner;
    ASSERT_EQ(runner.run_step({"--logf", "0", "zeta"}), 0);
    EXPECT_EQ(g_seen->get_int("mtu"), 512);
    EXPECT_EQ(g_seen->get_str("logf_path"), "C:\\logs\\x");
    EXPECT_EQ(g_seen->get_str("interface_preferred"), "com");
    EXPECT_FALSE(g_seen->get_bool("progbar"));
    EXPECT_FALSE(runner.config()->has("_private"));
}

// Integers are decimal wherever they come from: leading zeros as typed,
// any other form a rejection that names the option.
TEST_F(RunnerTest, IntegersAreDecimalOnTheCommandLineAndInConfigurationFiles) {
    const std::string module = std::string("config") + SETTINGS_MODULE_SUFFIX;
    struct Case {
        const char* where;
        std::string value;
        // Empty where the value must be rejected.
        std::optional<std::int64_t> mtu;
    };
    // "010" has to give 10, not the octal 8. 9223372036854775808 is one more than the largest
    // 64-bit value and must be refused, not wrapped. In config.json the forms with leading zeros
    // are quoted, since JSON has no such numbers.
    const std::vector<Case> cases{
        {"command line", "010", 10},
        {"command line", "0512", 512},
        {"command line", "09", 9},
        {"command line", "-05", -5},
        {"command line", " 7", 7},
        {"command line", "0x10", std::nullopt},
        {"command line", "0b1", std::nullopt},
        {"command line", "1e3", std::nullopt},
        {"command line", "9223372036854775808", std::nullopt},
        {"config.json", "\"0512\"", 512},
        {"config.json", "\"010\"", 10},
        {"config.json", "512", 512},
        {"config.json", "\"0x10\"", std::nullopt},
        {"config.json", "\"09a\"", std::nullopt},
        {"settings module", "0512", 512},
        {"settings module", "010", 10},
        {"settings module", "\"0512\"", 512},
        {"settings module", "0x10", std::nullopt},
        {"settings module", "0o17", std::nullopt},
        {"settings module", "\"0x10\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.where) + ": " + c.value);
        // Both files go before each row; otherwise the value of an earlier row would still supply
        // mtu.
        fs::remove("config.json");
        fs::remove(module);
        std::vector<std::string> args{"zeta"};
        // The attached form ties "-05" and " 7" to the option as its value.
        if (std::string(c.where) == "command line") args = {"--mtu=" + c.value, "zeta"};
        else if (std::string(c.where) == "config.json") write("config.json", "{\"mtu\": " + c.value + "}");
        else write(module, "mtu = " + c.value + "\n");
        TestRunner runner;
        try {
            // parse_args and not run_step, because it lets the error out and the message can be
            // checked for the option's name.
            const auto record = runner.parse_args(args);
            ASSERT_TRUE(c.mtu) << "accepted as " << record->get_int("mtu");
            EXPECT_EQ(record->get_int("mtu"), *c.mtu);
        } catch (const ArgsParseArgmentError& e) {
            EXPECT_FALSE(c.mtu) << e.what();
            EXPECT_NE(std::string(e.what()).find("--mtu"), std::string::npos) << e.what();
        }
    }
    // The last row left "0x10" in the module, which would make the runs below fail over mtu.
    fs::remove(module);
    // a subcommand's integers, and one with choices
    TestRunner runner;
    // The choices of --logc are compared as numbers, so "01" matches 1.
    ASSERT_EQ(runner.run_step({"--logc", "01", "echo", "--devices", "d", "--id", "010", "--count", "00"}), 0);
    EXPECT_EQ(g_seen->get_int("id"), 10);
    EXPECT_EQ(g_seen->get_int("count"), 0);
    EXPECT_EQ(g_seen->get_int("logc"), 1);
    EXPECT_EQ(runner.run_step({"echo", "--devices", "d", "--id", "0x10"}), std::nullopt);
}

TEST(DecimalInt, Limits) {
    // Both ends of the 64-bit range are reachable, and leading zeros do not count towards
    // overflow. One step beyond either end gives nullopt, as do an empty text, a bare sign, an
    // inner blank and the full-width digit, which is not ASCII.
    EXPECT_EQ(parse_decimal_int("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parse_decimal_int("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_decimal_int("-00009223372036854775808"), INT64_MIN);
    for (const char* bad : {"-9223372036854775809", "9223372036854775808", "", "-", "+", "1 2", "0x1", "１"})
        EXPECT_EQ(parse_decimal_int(bad), std::nullopt) << bad;
}

// Passwords from the environment come last: after the command line and
// the configuration file; an empty variable counts as unset.
TEST_F(RunnerTest, PasswordsFromTheEnvironmentComeLast) {
    struct Case {
        std::optional<std::string> command_line, config, env;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"cli", "cfg", "env", "cli"},
        {std::nullopt, "cfg", "env", "cfg"},
        {std::nullopt, std::nullopt, "env", "env"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, "", std::nullopt},
        {"cli", std::nullopt, "env", "cli"},
    };
    // Sets up the file and the variable for one row and removes whichever the row leaves out, so
    // no value carries over from the row before.
    const auto setup = [](const Case& c, const char* option, const char* env) {
        fs::remove("config.json");
        if (c.config) write("config.json", "{\"" + std::string(option) + "\": \"" + *c.config + "\"}");
        if (c.env) ::setenv(env, c.env->c_str(), 1);
        else ::unsetenv(env);
    };
    std::ofstream("d.json") << R"({"devices": []})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command_line.value_or("-") + " " + c.config.value_or("-") + " " + c.env.value_or("-"));
        // the global --login
        setup(c, "login", "QZBP_LOGIN");
        {
            TestRunner runner;
            std::vector<std::string> args;
            if (c.command_line) args = {"--login", *c.command_line};
            args.push_back("zeta");
            ASSERT_EQ(runner.run_step(args), 0);
            const Value& login = g_seen->attr("login");
            // A null login is mapped to nullopt so that "no password" can be compared with the
            // expected column directly.
            EXPECT_EQ(login.is_null() ? std::nullopt : std::optional<std::string>(login.as_str()), c.expected);
        }
        // the required --login of login and --new_password of change_password
        for (const auto& [sub, option, env] : {std::tuple{"login", "login", "QZBP_LOGIN"},
                                               std::tuple{"change_password", "new_password", "QZBP_NEW_PASSWORD"}}) {
            SCOPED_TRACE(sub);
            setup(c, option, env);
            // Built without kTable, so the real login and change_password subcommands are the ones
            // tested.
            QzbpcmdRunner runner;
            std::vector<std::string> args{sub, "--devices", "d.json"};
            if (c.command_line) args.insert(args.end(), {"--" + std::string(option), *c.command_line});
            const auto result = runner.run_step(args);  // no device in d.json: -1 once the line was taken
            // Covers the rows with no variable and with an empty one: neither satisfies the
            // required option, so the line is rejected before anything is stored.
            if (!c.expected) {
                EXPECT_EQ(result, std::nullopt);  // still required
                continue;
            }
            ASSERT_EQ(result, -1);
            EXPECT_EQ(runner.current_args()->get_str(option), *c.expected);
        }
    }
    ::unsetenv("QZBP_LOGIN");
    ::unsetenv("QZBP_NEW_PASSWORD");
}

TEST(CredentialsPassword, FromTheEnvironmentOnlyWhereNoneWasGiven) {
    ::setenv("QZBP_MQTT_PASSWORD", "m-env", 1);
    ::setenv("QZBP_TESK_PASSWORD", "t-env", 1);
    // A password is added just where there is a user name without a colon. "bob" becomes
    // "bob:m-env", while ":" counts as complete and an empty name stays empty.
    const struct {
        const char* name;
        Value given;
        Value expected;
    } cases[] = {
        {"mqtt_user", Value("bob"), Value("bob:m-env")},
        {"mqtt_user", Value("bob:own"), Value("bob:own")},
        {"mqtt_user", Value(":"), Value(":")},
        {"mqtt_user", Value(""), Value("")},
        {"mqtt_user", Value(), Value()},
        {"tesk_user", Value("alice"), Value("alice:t-env")},
        {"tesk_user", Value("alice:a:b"), Value("alice:a:b")},
    };
    for (const auto& c : cases) {
        DataObject args;
        // A null row leaves the item out altogether, so the check below also shows that the call
        // does not create it.
        if (!c.given.is_null()) args.set_item(c.name, c.given);
        credentials_password_from_env(args);
        EXPECT_EQ(args.attr(c.name), c.expected) << c.name << " " << to_text(c.given);
    }
    ::unsetenv("QZBP_MQTT_PASSWORD");
    ::unsetenv("QZBP_TESK_PASSWORD");
    DataObject args;
    args.set_item("mqtt_user", "bob");
    credentials_password_from_env(args);
    // With the variables unset the name stays as it was, without a trailing colon.
    EXPECT_EQ(args.get_str("mqtt_user"), "bob");
}

// The members of a devices-file entry's transport record are copied into
// the options: no device subcommand may have an option of such a name.
TEST(DeviceSubcommands, DeclareNoTransportMemberOption) {
    // Goes through the runner's own subcommands, so one added there later is checked without
    // changing this test.
    QzbpcmdRunner runner;
    for (const auto& sub : runner.subparsers()) {
        if (sub->prog().rfind("qzbpcmd discover", 0) == 0) continue;  // discovery writes devices, reads none
        for (const auto& option : sub->options())
            for (const char* kind : {"UdpmItf", "ComItf", "MqttItf", "BleItf", "TeskItf"})
                for (const std::string& member : *trans_members_of(kind))
                    EXPECT_NE(option.dest(), member) << sub->prog();
    }
}

TEST(SettingsModule, ValueForms) {
    const fs::path path = fs::temp_directory_path() / ("qzbp_settings_" + std::to_string(::getpid()) + ".conf");
    std::ofstream(path) << "a = \"x\\ty\\u4e2d\"  # comment\nb = r'raw\\n'\nc = f\"v\"\nd = -12\ne = True\n"
                           "g = None\nH = 'it''s'\n";
    // the last line is two adjacent texts, which a settings module does not hold
    EXPECT_THROW(read_settings_module(path.string()), ValueError);
    std::ofstream(path) << "a = \"x\\ty\\u4e2d\"  # comment\nb = r'raw\\n'\nc = f\"v\"\nd = -12\ne = False\n"
                           "g = None\n";
    const DataObject d = read_settings_module(path.string());
    EXPECT_EQ(d.get_str("a"), "x\ty\xe4\xb8\xad");
    EXPECT_EQ(d.get_str("b"), "raw\\n");
    EXPECT_EQ(d.get_str("c"), "v");
    EXPECT_EQ(d.get_int("d"), -12);
    EXPECT_FALSE(d.get_bool("e"));
    // None still creates the key, so a setting of None differs from one that is absent.
    EXPECT_TRUE(d.has("g"));
    // Values must be plain literals. A call or a sum is refused and not evaluated, as are a line
    // without an assignment, a name starting with a digit and an unclosed text.
    for (const char* bad : {"x\n", "1a = 2\n", "a = \"open\n", "a = os.system('x')\n", "a = 1 + 1\n"}) {
        std::ofstream(path) << bad;
        EXPECT_THROW(read_settings_module(path.string()), ValueError) << bad;
    }
    fs::remove(path);
}

TEST(FindConfigFile, OnlyTheGlobalSectionAndTwoSuffixes) {
    const std::vector<std::string> longs = {"--help", "--version", "--config", "--count_x", "--mtu"};
    // The options that take a value. The scan needs them to step over that value, or it would
    // mistake it for the subcommand or for another option.
    const std::vector<std::string> values = {"--config", "--mtu"};
    const fs::path cwd = fs::current_path();
    // The result is absolute with ".." resolved, so a/../b.json becomes b.json under the current
    // directory.
    EXPECT_EQ(find_config_file({"--config", "a/../b.json"}, longs, values), (cwd / "b.json").string());
    EXPECT_EQ(find_config_file({"--conf=x.conf"}, longs, values), (cwd / "x.conf").string());
    EXPECT_THROW(find_config_file({"--config", "x.txt"}, longs, values), ValueError);
    // The last suffix decides, so .json followed by .bak is not accepted.
    EXPECT_THROW(find_config_file({"--config", "x.json.bak"}, longs, values), ValueError);
    EXPECT_THROW(find_config_file({"--config"}, longs, values), ValueError);
    // a value of another option, and anything after the subcommand, are not ours
    EXPECT_NO_THROW(find_config_file({"--mtu", "--config", "sub"}, longs, values));
    EXPECT_NO_THROW(find_config_file({"sub", "--config", "x.txt"}, longs, values));
}

TEST(MacText, PairsWithBlanksColonsOrDashesBetween) {
    const Bytes mac{0x02, 0x51, 0x5a, 0x00, 0x00, 0x02};
    // Separators may stand between pairs in any mixture, and pairs may also touch: " 02  51 5a0000
    // 02 " still gives six bytes.
    for (const char* form : {"02 51 5a 00 00 02", "02:51:5a:00:00:02", "02-51-5A-00-00-02", "02515a000002",
                             " 02  51 5a0000 02 ", "02 : 51 - 5a 00:00 02"})
        EXPECT_EQ(mac_text_to_bytes(form), mac) << form;
    EXPECT_EQ(mac_text_to_bytes("0A 22 33 44 55 EE"), (Bytes{0x0a, 0x22, 0x33, 0x44, 0x55, 0xee}));
    // Empty text is no error and gives no bytes; a caller that needs an address must check the
    // length.
    EXPECT_EQ(mac_text_to_bytes(""), Bytes{});
    // A pair may not be split, as in "0 A", and a colon or dash needs a pair on both sides with no
    // second one beside it.
    for (const char* bad : {"0 A", "0A2", "GG", "0:A22", ":0A:22", "0A:22:", "0A::22", "0A:-22", "-", "0A.22"})
        EXPECT_THROW(mac_text_to_bytes(bad), ValueError) << bad;
}

TEST(MaskedArgs, PasswordsNeverAppear) {
    DataObject args;
    args.set_item("login", "secret1");
    args.set_item("new_password", "secret2");
    args.set_item("mqtt_user", "bob:secret3");
    args.set_item("tesk_user", "alice:sec:ret4");
    args.set_item("mac", Bytes{1, 2});
    // The mac is shown from the second argument, the text as typed, and not from the bytes in the
    // record.
    const std::string text = QzbpcmdRunner::masked_args_json(args, Value("01 02"));
    for (const char* secret : {"secret1", "secret2", "secret3", "ret4"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_NE(text.find("\"bob:******\""), std::string::npos) << text;
    // The mask starts at the first colon, so a password that contains a colon is hidden whole:
    // "alice:sec:ret4" shows as "alice:******".
    EXPECT_NE(text.find("\"alice:******\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"mac\": \"01 02\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"login\": \"******\""), std::string::npos) << text;
}

TEST(ExitStatus, FollowsTheResult) {
    // -1 stands for "no device error". The variable is global, so the test sets it first and puts
    // it back at the end.
    last_error_status = -1;
    EXPECT_EQ(QzbpcmdRunner::exit_status(0), 0);
    EXPECT_EQ(QzbpcmdRunner::exit_status(std::nullopt), -1);
    EXPECT_EQ(QzbpcmdRunner::exit_status(-2), -1);  // no device error: -1
    last_error_status = 0x20;
    // A failed run reports the device's status when there is one: -1 becomes 0x20 here, whereas
    // without one even -2 comes out as -1.
    EXPECT_EQ(QzbpcmdRunner::exit_status(-1), 0x20);
    last_error_status = -1;
}

TEST(PathTypes, ConvertersNormaliseAndReject) {
    const fs::path dir = fs::temp_directory_path() / ("qzbp_paths_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "f.bin") << "x";
    const std::string base = dir.string();
    // There is no directory "sub", so the path is cleaned up as text and not by following it on
    // disk.
    EXPECT_EQ(FilePathType()(base + "/./sub/../f.bin"), base + "/f.bin");
    EXPECT_THROW(FilePathType()(base + "/missing.bin"), ValueError);
    EXPECT_THROW(FilePathType()(base), ValueError);  // a directory is not a file
    // With false as the first argument the file need not exist, but its suffix is still checked
    // against the list.
    EXPECT_EQ(FilePathType(false, {".json"})(base + "/new.json"), base + "/new.json");
    try {
        FilePathType(false, {".json", ".conf"})(base + "/x.txt");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Not support " + base + "/x.txt");
    }
    EXPECT_EQ(DirPathType()(base + "/"), base);
    EXPECT_THROW(DirPathType()(base + "/nodir"), ValueError);
    // With true a missing directory is created together with its missing parents, here both a and
    // b.
    EXPECT_EQ(DirPathType(true)(base + "/a/b"), base + "/a/b");
    EXPECT_TRUE(fs::is_directory(dir / "a/b"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qzbp
