// The pieces of qzbpcmd-docs: what it reads from the option tables and how
// it writes roff.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/args_parser.hpp"
#include "cli/devices_file.hpp"
#include "cli/docs/cli_reference.hpp"
#include "cli/docs/man_page.hpp"
#include "cli/path_types.hpp"
#include "cli/qzbpcmd_runner.hpp"

namespace qzbp {
namespace {

// The pointer refers into `options` and is valid only as long as that vector is. It is null for an
// unknown name, which is why the table loop below asserts it before use.
const OptionDoc* find(const std::vector<OptionDoc>& options, const std::string& name) {
    for (const auto& o : options)
        if (o.long_name == name) return &o;
    return nullptr;
}

// The options reach their hints by different routes: --src and --out_dir through a declared type,
// --logc through its choices, --mac and --logf_path with nothing declared but name and help text.
TEST(CliReference, ValueHintsFollowTheOptionDeclarations) {
    ArgsParserWithConfig top("prog", "a program");
    top.add_int("--logc", 1, "console").choices({0, 1});
    top.add_text("--logf_path", std::nullopt, "log file");
    top.add_text("--logc_level", "ERROR", "level");
    auto& sub = top.add_subparser("job", "does a job");
    sub.add_text("--devices", std::nullopt, "devices").required().type(DevicesType());
    sub.add_text("--mac", std::nullopt, "mac");
    sub.add_text("--src", std::nullopt, "a local file").type(FilePathType(false, {".bin"}));
    sub.add_text("--out_dir", std::nullopt, "a local directory").type(DirPathType());
    sub.add_text("--remote", std::nullopt, "a path on the device");
    // Declared without choices, yet five transport names are expected for it below, so
    // describe_program has to supply them itself.
    sub.add_text("--only", "udpm", "transports");
    sub.add_flag("--append", "-a", "append");
    sub.add_int("--count", 3, "how many");
    auto& del = top.add_subparser("fileops_delete", "");
    del.add_text("--file", std::nullopt, "a file on the device").required();

    const ProgramDoc doc = describe_program(top, "1.2.3");
    // Three options are declared above; --help and --version come on top and stand first. The
    // assertion ends the test before a wrong size could make the indexing below run past the end.
    ASSERT_EQ(doc.globals.size(), 5u);
    EXPECT_EQ(doc.globals[0].long_name, "--help");
    EXPECT_EQ(doc.globals[1].long_name, "--version");
    EXPECT_EQ(doc.globals[1].help, "软件版本：1.2.3");
    EXPECT_EQ(find(doc.globals, "--logc")->hint, ValueHint::Choice);
    // The choices were declared as integers but are documented as text.
    EXPECT_EQ(find(doc.globals, "--logc")->choices, (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(find(doc.globals, "--logf_path")->hint, ValueHint::File);
    EXPECT_EQ(find(doc.globals, "--logc_level")->hint, ValueHint::Choice);
    EXPECT_EQ(find(doc.globals, "--logc_level")->default_text, "ERROR");

    // Commands keep the order in which they were added: "job" is 0 and "fileops_delete" is 1.
    ASSERT_EQ(doc.commands.size(), 2u);
    EXPECT_EQ(doc.commands[0].name, "job");
    EXPECT_EQ(doc.commands[0].help, "does a job");
    const auto& o = doc.commands[0].options;
    // --append expects None because a flag takes no value. --count expects plain Text, since a
    // number without choices offers nothing to complete; its `number` field is checked separately.
    const struct {
        const char* name;
        ValueHint hint;
    } hints[] = {
        {"--devices", ValueHint::File},      {"--mac", ValueHint::Mac},     {"--src", ValueHint::File},
        {"--out_dir", ValueHint::Directory}, {"--remote", ValueHint::Text}, {"--only", ValueHint::List},
        {"--append", ValueHint::None},       {"--count", ValueHint::Text},
    };
    for (const auto& h : hints) {
        ASSERT_TRUE(find(o, h.name)) << h.name;
        EXPECT_EQ(find(o, h.name)->hint, h.hint) << h.name;
    }
    EXPECT_TRUE(find(o, "--devices")->required);
    EXPECT_EQ(find(o, "--append")->short_name, "-a");
    EXPECT_TRUE(find(o, "--count")->number);
    EXPECT_EQ(find(o, "--count")->default_text, "3");
    EXPECT_EQ(find(o, "--only")->choices, (std::vector<std::string>{"udpm", "com", "mqtt", "ble", "tesk"}));
    // "--file" is local almost everywhere, but not where it names a file on the device
    EXPECT_EQ(find(doc.commands[1].options, "--file")->hint, ValueHint::Text);
}

TEST(CliReference, EverySubcommandOfTheProgramHasItsFamily) {
    // Set before the runner is built, with a path not expected to exist, so that the result does
    // not hang on a configuration file of the machine running the test.
    set_process_args({"--config", "/nonexistent/docs-test.json"});
    QzbpcmdRunner runner;
    const ProgramDoc doc = describe_program(runner, "9.9.9");
    size_t placed = 0;
    for (const auto& family : command_families(doc)) {
        // The first command of the family is named only when the expectation fails.
        EXPECT_NE(family.title, "Other subcommands") << family.commands.front()->name << " belongs to no family";
        placed += family.commands.size();
    }
    // A subcommand left out of the families makes the sum too small, one listed in two families
    // makes it too large.
    EXPECT_EQ(placed, doc.commands.size());
    // Pins the real program's size: adding or removing a subcommand means changing this number as
    // well as its family.
    EXPECT_EQ(doc.commands.size(), 66u);
    // The arguments are process-wide and would carry over into later tests. The checks above are
    // EXPECTs, which do not return early, so a failed one still reaches this reset.
    set_process_args({});
}

TEST(RoffEscape, KeepsTextFromBeingReadAsRequests) {
    // Roff takes a line that begins with a dot or an apostrophe as a request; the zero-width \& in
    // front prevents that. A backslash becomes \e and a newline a space. In C++ source each
    // backslash is doubled, so "\\-" stands for the two characters \-.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain text", "plain text"},
        {"--devices", "\\-\\-devices"},
        {"a\\b", "a\\eb"},
        {".starts with a dot", "\\&.starts with a dot"},
        {"'quoted", "\\&'quoted"},
        {"two\nlines", "two lines"},
        {"设备 mac", "设\\:备 mac"},  // a break point between two ideographs, none before a blank
        {"文件。", "文\\:件\\:。"},
    };
    for (const auto& c : cases) EXPECT_EQ(roff_escape(c.in), c.out) << c.in;
}

TEST(ManPageFromHelp, ReadsTheOptionListOfACli11Program) {
    // Covers the layouts the parser must handle: a description on the same line, one pushed to the
    // next line by a long left column, and one that wraps.
    const std::string help =
        "prog: does things.\n"
        "Usage: ./prog [OPTIONS]\n"
        "\n"
        "Options:\n"
        "  -h,--help                   Print this help message and exit\n"
        "  --port INT=8889             UDP port\n"
        "  --pty                       Create a pty\n"
        "  --mqtt-qos INT:INT in [0 - 2]=0\n"
        "                              Quality of service\n"
        "  --count INT=1               Number of devices (consecutive MACs; 0 only\n"
        "                              with --tesk)\n";
    const std::string page = man_page_from_help("prog", "1.0", "a summary", help, "Intro.\n", ".SH SEE ALSO\nnone\n");
    // In "INT:INT in [0 - 2]=0" the leading "INT:" is dropped, "INT in [0 - 2]" stays as the value
    // name and "=0" moves to a "(default: 0)" line after the description. A wrapped description
    // keeps its line break but loses its indentation.
    const char* expected_parts[] = {
        ".TH PROG 1 \"\" \"prog 1.0\" \"User Commands\"\n",
        ".SH NAME\nprog \\- a summary\n",
        ".SH DESCRIPTION\nIntro.\n.SH OPTIONS\n",
        ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nPrint this help message and exit\n",
        ".TP\n\\fB\\-\\-port\\fR \\fIINT\\fR\nUDP port\n(default: 8889)\n",
        ".TP\n\\fB\\-\\-pty\\fR\nCreate a pty\n",
        ".TP\n\\fB\\-\\-mqtt\\-qos\\fR \\fIINT in [0 \\- 2]\\fR\nQuality of service\n(default: 0)\n",
        ".TP\n\\fB\\-\\-count\\fR \\fIINT\\fR\nNumber of devices (consecutive MACs; 0 only\nwith "
        "\\-\\-tesk)\n(default: 1)\n",
        ".SH SEE ALSO\nnone\n",
    };
    // Each part is searched for on its own, so the order of the parts is not checked; a failure
    // prints the missing part and the whole page.
    for (const char* part : expected_parts) EXPECT_NE(page.find(part), std::string::npos) << part << "\n---\n" << page;
    // The usage line of the help text must not be carried over into the page.
    EXPECT_EQ(page.find("Usage"), std::string::npos);
}

}  // namespace
}  // namespace qzbp
