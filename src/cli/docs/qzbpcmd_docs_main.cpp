// qzbpcmd-docs: writes qzbpcmd's shell completions and manual page, and the
// simulator's manual page, from the programs' own tables and help texts.
//
//   qzbpcmd-docs bash OUT
//   qzbpcmd-docs zsh OUT
//   qzbpcmd-docs man OUT INTRO.roff TAIL.roff
//   qzbpcmd-docs help-man OUT PROGRAM NAME SUMMARY INTRO.roff TAIL.roff
//     (the page of a CLI11 program, from what `PROGRAM --help` prints)
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/args_parser.hpp"
#include "cli/docs/bash_completion.hpp"
#include "cli/docs/cli_reference.hpp"
#include "cli/docs/man_page.hpp"
#include "cli/docs/zsh_completion.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/qzbpcmd_runner.hpp"

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

qzbp::ProgramDoc program_doc() {
    // No configuration file may change the defaults shown: a --config that
    // names nothing leaves the map empty.
    qzbp::set_process_args({"--config", "/nonexistent/qzbpcmd-docs.json"});
    qzbp::QzbpcmdRunner runner;
    return qzbp::describe_program(runner, std::string(qzbp::QZBPCMD_VERSION));
}

// What `program --help` prints (the path comes from the build, never from a user).
std::string help_of(const std::string& program) {
    const std::string command = "'" + program + "' --help";
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + program);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    if (pclose(p) != 0) throw std::runtime_error(program + " --help failed");
    return text;
}

int usage() {
    std::fputs(
        "usage: qzbpcmd-docs bash|zsh OUT | man OUT INTRO TAIL | "
        "help-man OUT PROGRAM NAME SUMMARY INTRO TAIL\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() < 2) return usage();
    try {
        const std::string& what = a[0];
        if (what == "bash" && a.size() == 2) write_text(a[1], qzbp::bash_completion_script(program_doc()));
        else if (what == "zsh" && a.size() == 2) write_text(a[1], qzbp::zsh_completion_script(program_doc()));
        else if (what == "man" && a.size() == 4)
            write_text(a[1], qzbp::qzbpcmd_man_page(program_doc(), read_text(a[2]), read_text(a[3])));
        else if (what == "help-man" && a.size() == 7)
            write_text(a[1], qzbp::man_page_from_help(a[3], std::string(qzbp::QZBPCMD_VERSION), a[4], help_of(a[2]),
                                                      read_text(a[5]), read_text(a[6])));
        else return usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qzbpcmd-docs: %s\n", e.what());
        return 1;
    }
    return 0;
}
