#pragma once
// The identity subcommands: the device's MAC and serial number.
namespace qzbp {

class Subcmd;

void _subcmd_get_sn(Subcmd& s);
void _subcmd_mac(Subcmd& s);

}  // namespace qzbp
