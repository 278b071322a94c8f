#pragma once
// The diagnostics-table subcommands: get_stack (stack and heap) and
// get_cpuload, each saving the device's CSV and printing it as a table.
namespace qzbp {

class Subcmd;

void _subcmd_get_stack(Subcmd& s);
void _subcmd_get_cpuload(Subcmd& s);

}  // namespace qzbp
