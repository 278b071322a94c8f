// One set of subcommands in three places: the program's subcommand table,
// the subcommands `qzbpcmd --help` lists and the README's command list. A
// subcommand added, renamed or dropped in one of them and not the others
// fails here, naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "cli/subcmd.hpp"
#include "discovery/transports.hpp"

namespace qzbp {
namespace {

using Names = std::set<std::string>;

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// A subcommand's name: lower-case letters, digits and "_", a letter first.
bool is_name(std::string_view s) {
    return !s.empty() && s[0] >= 'a' && s[0] <= 'z' && std::all_of(s.begin(), s.end(), name_char);
}

Names table_names() {
    Names out;
    for (const auto& e : Subcmd::table()) {
        const std::string name(e.name);
        EXPECT_EQ(name.rfind("_subcmd_", 0), 0u) << name;
        out.insert(name.substr(8));
    }
    // discover's registration adds one discover subcommand per transport
    for (const TransportDesc* desc : transports()) out.insert("discover_" + std::string(desc->name));
    return out;
}

std::string program_output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The subcommand lines of the help: after the "subcommands" heading (in any
// case), each indented line starts with a subcommand's name.
Names help_names(const std::string& help) {
    Names out;
    std::istringstream in(help);
    std::string line;
    bool in_list = false;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (!std::isspace(static_cast<unsigned char>(line[0]))) {
            std::string heading;
            for (const char c : line) heading += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            in_list = heading.find("subcommands") != std::string::npos;
            continue;
        }
        if (!in_list) continue;
        const auto begin = line.find_first_not_of(' ');
        if (begin == std::string::npos) continue;
        const auto end = line.find(' ', begin);
        const std::string word = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (is_name(word)) out.insert(word);
    }
    return out;
}

// The names in backquotes on the list lines of the README's "Commands" section.
Names readme_names(const std::string& readme) {
    Names out;
    const auto begin = readme.find("\n## Commands\n");
    if (begin == std::string::npos) return out;
    const auto end = readme.find("\n## ", begin + 1);
    std::istringstream in(readme.substr(begin, end - begin));
    std::string line;
    bool in_item = false;
    while (std::getline(in, line)) {
        if (line.rfind("- ", 0) == 0) in_item = true;
        else if (line.rfind("  ", 0) != 0) in_item = false;
        if (!in_item) continue;
        for (auto open = line.find('`'); open != std::string::npos;) {
            const auto close = line.find('`', open + 1);
            if (close == std::string::npos) break;
            const std::string word = line.substr(open + 1, close - open - 1);
            if (is_name(word)) out.insert(word);
            open = line.find('`', close + 1);
        }
    }
    return out;
}

std::string missing(const Names& from, const Names& in) {
    std::string out;
    for (const auto& n : from)
        if (!in.count(n)) out += " " + n;
    return out.empty() ? "(none)" : out;
}

TEST(CommandList, TableHelpAndReadmeNameTheSameSubcommands) {
    const Names table = table_names();
    EXPECT_EQ(table.size(), Subcmd::table().size() + transports().size()) << "a name twice in the table";

    const Names help = help_names(program_output(std::string(QZBPCMD_PATH) + " --help 2>&1"));
    std::ifstream readme_file(std::string(QZBP_SOURCE_DIR) + "/README.md");
    const std::string readme((std::istreambuf_iterator<char>(readme_file)), std::istreambuf_iterator<char>());
    const Names listed = readme_names(readme);

    EXPECT_EQ(help, table) << "in the table, not in --help:" << missing(table, help)
                           << "\nin --help, not in the table:" << missing(help, table);
    EXPECT_EQ(listed, table) << "in the table, not in README.md's Commands:" << missing(table, listed)
                             << "\nin README.md's Commands, not in the table:" << missing(listed, table);
}

TEST(CommandList, ReadersSeeWhatTheyAreGiven) {
    // The parsers themselves, on small texts, so a format change shows as
    // such and not as an empty list that happens to agree.
    EXPECT_EQ(help_names("Usage: x\n\nsubcommands:\n  get_sn    读取 SN\n  mac\nOPTIONS:\n  -h  help\n"),
              (Names{"get_sn", "mac"}));
    EXPECT_EQ(readme_names("# x\n\n## Commands\n\n`qzbpcmd --help` lists\n\n- A: `login`, `get_sn`,\n  `mac`\n\n"
                           "## Next\n- `other`\n"),
              (Names{"login", "get_sn", "mac"}));
}

}  // namespace
}  // namespace qzbp
