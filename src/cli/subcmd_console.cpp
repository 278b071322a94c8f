/*
 * Runs an interactive prompt in which each line is executed as a command of the same program.
 * read_line delivers a line, shell_split cuts it into words, and console puts the process's own
 * leading options before them and passes the result to run_step. The client stays in the runner
 * between lines, so commands share one connection.
 */
#include "cli/subcmd_console.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_runner.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

namespace {

constexpr int INPUT_POLL_MS = 100;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One line from standard input without its line end; absent at the end of
// input. Waits in slices, so an interrupt ends the wait.
std::optional<std::string> read_line() {
    // Kept between calls because one read may bring several lines: of "a\nb\n" the first call
    // returns "a", and the next returns "b" without reading.
    static std::string pending;
    for (;;) {
        if (const auto nl = pending.find('\n'); nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return line;
        }
        check_interrupt();
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, INPUT_POLL_MS);
        if (ready < 0 && errno != EINTR) throw Error("console: cannot read the standard input");
        // Zero means the slice passed without input and a negative value means a signal; both go
        // round again, to the interrupt check.
        if (ready <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            if (pending.empty()) return std::nullopt;
            std::string line;
            line.swap(pending);  // a last line without its line end
            return line;
        }
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

// Splits by quoting rules like those of a POSIX shell, without expanding anything: a"b c"d 'e f'
// gives the two words ab cd and e f. Returns nothing for an unclosed quotation or a backslash at
// the very end; a blank line gives an empty list.
std::optional<std::vector<std::string>> shell_split(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (is_blank(c)) {
            if (in_word) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word.
            word.clear();
            in_word = false;
            continue;
        }
        // Set before quotes are looked at, so '' or "" yields an empty word instead of vanishing.
        in_word = true;
        if (c == '\\') {
            if (++i >= line.size()) return std::nullopt;
            if (line[i] != '\n') word += line[i];
        } else if (c == '\'') {
            const auto end = line.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            word.append(line.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= line.size()) return std::nullopt;
                const char d = line[i];
                if (d == '"') break;
                // Inside double quotes a backslash escapes only these characters and is otherwise
                // kept: "a\$b" gives a$b, but "a\tb" keeps its backslash.
                if (d == '\\' && i + 1 < line.size() &&
                    std::string_view("$`\"\\\n").find(line[i + 1]) != std::string_view::npos) {
                    if (line[++i] != '\n') word += line[i];
                } else {
                    word += d;
                }
            }
        } else {
            word += c;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

CmdResult QzbpcmdRunner::console(DataObject& args) {
    // Shares ownership, so the console's option record survives while the commands run from its
    // lines use args_ for their own.
    const std::shared_ptr<DataObject> own = args_;
    // the result line names the console, whatever command ran last
    // ... and help or version on a line shows the text and goes on with the next line
    struct Restore {
        QzbpcmdRunner& r;
        std::shared_ptr<DataObject> own;
        ~Restore() {
            r.args_ = own;
            r.set_exit_ends_program(true);
        }
    } restore{*this, own};
    set_exit_ends_program(false);

    std::vector<std::string> base = process_args();
    // Options typed before the subcommand apply to each line: started as "--mtu 512 console", the
    // line "get_sn" runs as "--mtu 512 get_sn".
    if (!base.empty()) base.pop_back();  // "console", the last word
    print_done();
    for (;;) {
        print_flush();
        std::fputs(CONSOLE_PROMPT.data(), stdout);
        std::fflush(stdout);
        const std::optional<std::string> line = read_line();
        // End of input is an error here; only the exit word, alone on its line, ends the console
        // with result 0.
        if (!line) throw Error("console: end of input");
        const std::optional<std::vector<std::string>> words = shell_split(*line);
        if (!words) throw ValueError("console: cannot split the line into words (a quotation is not closed)");
        if (words->size() == 1 && words->front() == CONSOLE_EXIT_WORD) return 0;
        if (!words->empty()) {
            const Value& path = args.attr("logf_path");
            if (path.is_str() && !path.as_str().empty())
                begin_log(path.as_str(), args.get_str("logf_level", "INFO"), args.get_int("logf_count", 7),
                          args.get_int("logf_size", 104857600), args.get_int("logf_days", 7));
            std::vector<std::string> command = base;
            command.insert(command.end(), words->begin(), words->end());
            // A line may end without a result, and then no result line is printed.
            if (const std::optional<int> result = run_step(command)) result_info(*result);
        }
        // the keep-alive tick, only after a line: nothing is sent while waiting for input
        if (qzbpc_) qzbpc_->app().run_step();
        print_done();
    }
}

void _subcmd_console(Subcmd& s) {
    auto* runner = dynamic_cast<QzbpcmdRunner*>(&s);
    if (!runner) return;  // only the program's own runner has a console
    // The handler keeps a plain pointer to the runner, which must therefore outlive the registered
    // subcommand.
    runner->subcmd_create({"console", [runner](DataObject& args) { return runner->console(args); }}, {}, 0,
                          std::nullopt, "打开控制台");
}

}  // namespace qzbp
