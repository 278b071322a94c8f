#pragma once
// The network and IoT configuration subcommands: interface names, per
// interface network configuration, IoT configuration.
namespace qzbp {

class Subcmd;

void _subcmd_get_iotconf(Subcmd& s);
void _subcmd_get_netconf(Subcmd& s);
void _subcmd_netif_name(Subcmd& s);
void _subcmd_set_iotconf(Subcmd& s);
void _subcmd_set_netconf(Subcmd& s);

}  // namespace qzbp
