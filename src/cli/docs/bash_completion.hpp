#pragma once
// The bash completion script of a program, written from its option tables.
#include <string>

#include "cli/docs/cli_reference.hpp"

namespace qzbp {

std::string bash_completion_script(const ProgramDoc& doc);

}  // namespace qzbp
