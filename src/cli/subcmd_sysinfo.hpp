#pragma once
// The system information and status subcommands.
namespace qzbp {

class Subcmd;

void _subcmd_get_sysinfo(Subcmd& s);
void _subcmd_get_sysstat(Subcmd& s);
void _subcmd_set_sysinfo(Subcmd& s);

}  // namespace qzbp
