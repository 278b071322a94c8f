#pragma once
// The application-log subcommands: set_app_log switches the device's log
// collector, log_parse captures its events to a file and prints their tags.
#include <string>

#include "protocol/payloads.hpp"

namespace qzbp {

class Subcmd;

void _subcmd_log_parse(Subcmd& s);
void _subcmd_set_app_log(Subcmd& s);

// A tag's one-line text form:
// tag(type=8193, length=4, value_type=2, tag_type=1, value=305419896).
// Text values are shown in quotes with control characters escaped.
std::string app_log_tag_text(const AppLogTag& tag);

}  // namespace qzbp
