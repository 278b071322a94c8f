#pragma once
// The debug configuration and application data subcommands.
#include <optional>
#include <string>

#include "toolkit/bytes.hpp"
#include "toolkit/data_object.hpp"

namespace qzbp {

class Subcmd;
class QzbpClientApp;

void _subcmd_get_appdata(Subcmd& s);
void _subcmd_get_debug(Subcmd& s);
void _subcmd_set_appdata(Subcmd& s);
void _subcmd_set_debug(Subcmd& s);

// The builder shared by set_appdata and get_appdata: sends the bytes of
// --file with `request` and writes the answer's data to --output.
using AppdataRequest = std::optional<DataObject> (QzbpClientApp::*)(const Bytes&);
void _init_subcmd_appdata(Subcmd& s, AppdataRequest request, const std::string& cmd_name, const std::string& help);

}  // namespace qzbp
