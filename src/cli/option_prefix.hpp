#pragma once
// Abbreviated long options: "--ack 3000" stands for "--ack_timeout_ms 3000" as
// long as no other long option of the same parser starts with "--ack". The
// argument parser itself wants full names, so a small pass over the command
// line expands them first, parser by parser (global options before the
// subcommand, the subcommand's own after it).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/errors.hpp"

namespace qzbp {

// A typed prefix that matches several long options; the message names them.
class AmbiguousOptionError : public ValueError {
public:
    using ValueError::ValueError;
    const char* kind() const noexcept override { return "AmbiguousOptionError"; }
};

// The options of one parser as far as the expansion needs them.
struct OptionTable {
    std::vector<std::string> long_names;   // with the leading "--"
    std::vector<std::string> value_names;  // long or short names (with dashes) that take a value
};

// The full long option that `typed` (with "--", without "=value") names: the
// option itself when it exists, else the only option it is a prefix of; empty
// when none matches. Throws AmbiguousOptionError when several match.
std::string match_long_option(std::string_view typed, const std::vector<std::string>& long_names);

// Looks up the option table of a named subcommand (null when there is none).
using SubcommandTables = std::function<const OptionTable*(const std::string& name)>;

// Returns `args` with every abbreviated long option replaced by its full name.
// Values of options are never touched; the first word that is neither an
// option nor a value names the subcommand, and the rest is expanded with that
// subcommand's table. Everything after "--" is left alone.
std::vector<std::string> expand_option_prefixes(const std::vector<std::string>& args, const OptionTable& top,
                                                const SubcommandTables& subcommands);

// The position of the subcommand name in `args` (after expansion), or -1.
int find_subcommand_index(const std::vector<std::string>& args, const OptionTable& top,
                          const SubcommandTables& subcommands);

}  // namespace qzbp
