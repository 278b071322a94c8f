#pragma once
// The discover subcommands: find devices over the chosen transports and
// write the devices file (and the per-device files beside it).
#include <string>
#include <vector>

#include "cli/cmd_runner.hpp"

namespace qzbp {

class Subcmd;

// discover, and discover_<name> for each transport of the transport table.
void _subcmd_discover(Subcmd& s);

// The shared builder: a discover subcommand over `transports` (names of
// TRANS_INTERFACE); the list decides which interface options exist.
void _init_subcmd_discover(Subcmd& s, const std::vector<std::string>& transports, const std::string& name,
                           const std::string& help);

// The subcommand's operation on parsed and prepared options.
CmdResult discover(DataObject& args);

}  // namespace qzbp
