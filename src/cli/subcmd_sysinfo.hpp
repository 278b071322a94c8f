#pragma once
// The system-information subcommands.
namespace qzbp {

class Subcmd;

void _subcmd_get_sysinfo(Subcmd& s);

}  // namespace qzbp
