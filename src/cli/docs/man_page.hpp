#pragma once
// Manual pages in roff (man macros), written from a program's option tables
// and hand-written parts.
#include <string>

#include "cli/docs/cli_reference.hpp"

namespace qzbp {

// Text made safe for a roff text line: backslashes and hyphens escaped, and
// a leading "." or "'" kept from being read as a request.
std::string roff_escape(const std::string& text);

// The page of qzbpcmd. `intro` is the DESCRIPTION's roff body; `tail` holds
// the hand-written sections that follow the generated ones (FILES,
// EXAMPLES, SEE ALSO...).
std::string qzbpcmd_man_page(const ProgramDoc& doc, const std::string& intro, const std::string& tail);

// A page from the help of a CLI11 program (its OPTIONS list) and the same
// hand-written parts.
std::string man_page_from_help(const std::string& prog, const std::string& version, const std::string& summary,
                               const std::string& help, const std::string& intro, const std::string& tail);

}  // namespace qzbp
