/*
 * Writes an optional message and a prompt, reads a line and either returns, meaning go on, or
 * throws, meaning stop. sure_input decides on the first answer; sure_input_cycle repeats the
 * question until an answer fits.
 */
#include "toolkit/sure_input.hpp"

#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

namespace {

void show_prompt(const std::optional<std::string>& prompt) {
    if (!prompt) return;
    print_info(PrintOpts{.outtypes = {OUT_CONSOLE}}, "\n" + *prompt);
    print_flush();  // the message must stand before the input prompt
}

std::string ask(const std::string& input_prompt, std::istream& in, std::ostream& out) {
    out << input_prompt << std::flush;
    std::string line;
    // A last line that lacks its newline is still accepted; an end of input before any character
    // fails. The interrupt check comes first so that a pending interrupt is not reported as a
    // plain refusal.
    if (!std::getline(in, line)) {
        check_interrupt();
        throw Error();
    }
    // Lines ending in CR LF keep the CR after getline, and the exact comparison with sure would
    // fail on it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Needs a lowercase ASCII letter in lower: 'y' - 'a' + 'A' is 'Y'. An empty answer does not match.
bool starts_with_any(const std::string& s, char lower) {
    return !s.empty() && (s[0] == lower || s[0] == lower - 'a' + 'A');
}

}  // namespace

void sure_input(const std::optional<std::string>& prompt, const std::optional<std::string>& sure, std::istream& in,
                std::ostream& out) {
    show_prompt(prompt);
    if (sure) {
        if (ask("input '" + *sure + "' to continue else exit: ", in, out) != *sure) throw Error();
    } else {
        if (!starts_with_any(ask("input 'yes/y' to continue else exit: ", in, out), 'y')) throw Error();
    }
}

void sure_input_cycle(const std::optional<std::string>& prompt, const std::optional<std::string>& sure,
                      std::istream& in, std::ostream& out) {
    show_prompt(prompt);
    for (;;) {
        if (sure) {
            const auto answer = ask("input '" + *sure + "' to continue or 'exit' to exit: ", in, out);
            // Tested before "exit", so a sure of "exit" continues.
            if (answer == *sure) return;
            if (answer == "exit") throw Error();
        } else {
            const auto answer = ask("input 'yes/y' to continue or 'no/n' to exit: ", in, out);
            if (starts_with_any(answer, 'y')) return;
            if (starts_with_any(answer, 'n')) throw Error();
        }
    }
}

}  // namespace qzbp
