#pragma once
// The identity subcommands: the device's MAC, its serial number and the
// commands its server supports.
namespace qzbp {

class Subcmd;

void _subcmd_get_sn(Subcmd& s);
void _subcmd_list_cmd(Subcmd& s);
void _subcmd_mac(Subcmd& s);
void _subcmd_set_sn(Subcmd& s);

}  // namespace qzbp
