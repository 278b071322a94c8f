#pragma once
// The program's subcommand collection. Each subcommand is added by one
// registration operation `_subcmd_<name>` (families of them live in their own
// source files); the table below lists them in ascending order of those names
// so that help shows the subcommands alphabetically.
#include <span>
#include <string_view>

#include "cli/cmd_runner.hpp"

namespace qzbp {

class Subcmd;

struct SubcmdEntry {
    std::string_view name;  // "_subcmd_<name>"
    void (*add)(Subcmd& subcmd);
};

class Subcmd : public virtual SubcmdBase {
public:
    // Every registration of the program, ordered by name.
    static std::span<const SubcmdEntry> table();

    // Runs the registrations in ascending order of their names.
    void register_subcommands(std::span<const SubcmdEntry> entries);
};

}  // namespace qzbp
