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
class QzbpClientBase;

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

    // The connected client of the running program: made on first use from
    // the current options, with the automatic login when --login is given and
    // the running subcommand carries CMD_FLAGS_LOGIN; later calls (the
    // console's next lines) get the same client without a new login.
    virtual QzbpClientBase& client_get() = 0;
};

// A device subcommand: subcmd_create, then the two common device options
// --devices and --mac ahead of the subcommand's own.
ArgsParserWithConfig& device_subcmd_create(Subcmd& s, CmdFunc func, PrepareFunc prepare_func, int flags,
                                           std::optional<std::string> help = std::nullopt);

}  // namespace qzbp
