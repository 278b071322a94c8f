#pragma once
// The command line of qzbpcmd as data: every global option, every subcommand
// with its one-line help and options, read from the program's own parsers.
// The shell completions and the manual page are written from it, so they
// never drift from what the program accepts.
#include <string>
#include <vector>

#include "cli/args_parser.hpp"

namespace qzbp {

// What an option's value is, as far as completion cares.
enum class ValueHint {
    None,       // a flag: no value
    Text,       // free text or a number: nothing to offer
    Choice,     // one of `choices`
    File,       // a local file
    Directory,  // a local directory
    Mac,        // a device MAC, offered from the devices file on the line
    List,       // comma-separated items of `choices`
};

struct OptionDoc {
    std::string long_name;   // "--mtu"
    std::string short_name;  // "-a" or empty
    std::string help;
    std::string default_text;  // empty when none
    std::vector<std::string> choices;
    std::string env;  // the environment variable that supplies it, if any
    bool required = false;
    bool number = false;  // an integer value
    ValueHint hint = ValueHint::None;
};

struct CommandDoc {
    std::string name;
    std::string help;
    std::vector<OptionDoc> options;
};

struct ProgramDoc {
    std::string prog;
    std::string description;
    std::string version;
    std::vector<OptionDoc> globals;  // --help and --version first
    std::vector<CommandDoc> commands;
};

// Reads the tables of `top` (a runner built without a configuration file,
// so the defaults are the built-in ones).
ProgramDoc describe_program(ArgsParserWithConfig& top, const std::string& version);

// The subcommand families of the manual page, in order; every subcommand
// falls into exactly one (the last, "Other subcommands", takes any that no
// family names).
struct CommandFamily {
    std::string title;
    std::vector<const CommandDoc*> commands;
};
std::vector<CommandFamily> command_families(const ProgramDoc& doc);

}  // namespace qzbp
