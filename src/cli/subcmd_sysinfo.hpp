#pragma once
// The system-information subcommands.
#include <string>
#include <string_view>

namespace qzbp {

class Subcmd;

void _subcmd_get_sysinfo(Subcmd& s);

// Creates or truncates `path` (parent directories too) and writes `text`.
void output_text_write(const std::string& path, std::string_view text);

}  // namespace qzbp
