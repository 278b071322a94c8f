#pragma once
// The interactive console: one qzbpcmd command line per input line, all of
// them sharing one connected client. The word "quit" ends it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzbp {

class Subcmd;

// The word that ends the console (no subcommand has this name).
inline constexpr std::string_view CONSOLE_EXIT_WORD = "quit";
inline constexpr std::string_view CONSOLE_PROMPT = ">>> ";

void _subcmd_console(Subcmd& s);

// Splits a line into words as a POSIX shell does: blanks separate words,
// single quotes keep everything up to the next single quote, double quotes
// keep everything but a backslash before $ ` " \ or a newline, a backslash
// outside quotes keeps the next character. Absent when a quotation is not
// closed or the line ends in a lone backslash.
std::optional<std::vector<std::string>> shell_split(std::string_view line);

}  // namespace qzbp
