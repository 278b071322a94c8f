#pragma once
// The device control subcommands: the locate call, factory recovery, restart.
namespace qzbp {

class Subcmd;

void _subcmd_call(Subcmd& s);
void _subcmd_recover(Subcmd& s);
void _subcmd_restart(Subcmd& s);

}  // namespace qzbp
