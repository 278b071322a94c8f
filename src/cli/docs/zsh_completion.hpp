#pragma once
// The zsh completion function of a program, written from its option tables.
#include <string>

#include "cli/docs/cli_reference.hpp"

namespace qzbp {

std::string zsh_completion_script(const ProgramDoc& doc);

}  // namespace qzbp
