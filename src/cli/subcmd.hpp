#pragma once
// The program's subcommand collection. Each subcommand is added by one
// registration operation `_subcmd_<name>` (families of them live in their own
// source files); the table below lists them in ascending order of those names
// so that help shows the subcommands alphabetically.
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

    // Keeps the registrations to run on demand: register_named runs those
    // whose subcommands `words` name (a registration named _subcmd_X adds
    // X, and may add X_<more>), or every one left when `words` is null.
    // A run of the program builds only the subcommand it runs.
    void register_subcommands_on_demand(std::span<const SubcmdEntry> entries);
    void register_named(const std::vector<std::string>* words);

    // The connected client of the running program: made on first use from
    // the current options, with the automatic login when --login is given and
    // the running subcommand carries CMD_FLAGS_LOGIN; later calls (the
    // console's next lines) get the same client without a new login.
    virtual QzbpClientBase& client_get() = 0;

private:
    std::vector<const SubcmdEntry*> pending_;  // on demand, not run yet
};

// A device subcommand: subcmd_create, then the two common device options
// --devices and --mac ahead of the subcommand's own.
ArgsParserWithConfig& device_subcmd_create(Subcmd& s, CmdFunc func, PrepareFunc prepare_func, int flags,
                                           std::optional<std::string> help = std::nullopt);

}  // namespace qzbp
