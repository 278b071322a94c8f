#pragma once
// The generic command runner: one parser of global options plus one parser
// per subcommand; run_step() parses a command line, sets up logging, runs the
// subcommand and normalises its result; run() adds the result line and ends
// the process with the matching exit status.
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/args_parser.hpp"
#include "toolkit/data_object.hpp"

namespace qzbp {

// What a subcommand returns: nothing, true/false, or an integer status.
class CmdResult {
public:
    CmdResult() = default;
    CmdResult(bool ok) : kind_(Kind::Bool), value_(ok ? 0 : -1) {}
    template <std::integral I>
    requires(!std::same_as<I, bool>) CmdResult(I status) : kind_(Kind::Int), value_(static_cast<int>(status)) {}

    // true and nothing become 0, false -1; a status passes unchanged.
    int normalised() const { return kind_ == Kind::None ? 0 : value_; }
    bool is_none() const { return kind_ == Kind::None; }

private:
    enum class Kind { None, Bool, Int };
    Kind kind_ = Kind::None;
    int value_ = 0;
};

// An operation with the name it is shown under when the options are logged.
template <typename Sig>
struct NamedOp {
    std::string name;
    std::function<Sig> fn;
    explicit operator bool() const { return static_cast<bool>(fn); }
};
using CmdFunc = NamedOp<CmdResult(DataObject& args)>;
using PrepareFunc = NamedOp<void(DataObject& args)>;

// Stored as the default "subfunc" of each subcommand's parser, so the parsed
// record holds it exactly when a subcommand was named.
struct SubFunc {
    std::string cmd_name;
    CmdFunc func;
    int flags = 0;
    PrepareFunc prepare_func;

    // "cmd_name=login func=login flags=0 prepare_func=args_devices_prepare "
    std::string text() const;
};

// The SubFunc of a parsed record, or null when no subcommand was named.
std::shared_ptr<SubFunc> subfunc_of(const DataObject& args);

class SubcmdBase {
public:
    virtual ~SubcmdBase() = default;

    // Creates the subcommand parser `cmd_name` (default: the name of func)
    // with the one-line help `help` (default: the name of func; an empty help
    // stays empty), stores a new SubFunc as its "subfunc" default and returns
    // it for the caller to add the subcommand's options.
    ArgsParserWithConfig& subcmd_create(CmdFunc func, PrepareFunc prepare_func = {}, int flags = 0,
                                        std::optional<std::string> cmd_name = std::nullopt,
                                        std::optional<std::string> help = std::nullopt);

protected:
    virtual ArgsParserWithConfig& subcmd_parent() = 0;  // the parser that holds the subcommands
};

class CmdRunner : public ArgsParserWithConfig, public virtual SubcmdBase {
public:
    // Adds the framework's global options (--version/-v, --config and the six
    // logging options). Derived runners add theirs, register their
    // subcommands, then call load_config().
    CmdRunner(std::string prog, std::string description, std::string version);

    virtual void _args_add() {}
    virtual void _args_prepare(DataObject& args) { (void)args; }
    virtual void _args_clear(std::optional<int> result) { (void)result; }
    virtual CmdResult _cmd_func(DataObject& args) {
        (void)args;
        return {};
    }
    virtual std::optional<int> run_step(const std::vector<std::string>& arguments);
    [[noreturn]] void run(const std::vector<std::string>& arguments);
    virtual void result_info(int result);
    [[noreturn]] virtual void exit_fin(std::optional<int> result);

    // The record of the last successful parse (null before the first).
    const std::shared_ptr<DataObject>& current_args() const { return args_; }

protected:
    ArgsParserWithConfig& subcmd_parent() override { return *this; }
    // Console and file logging from a parsed record.
    static void setup_logging(const DataObject& args);

    std::shared_ptr<DataObject> args_;
};

// "{type}" and "{message}" of a failure (qzbp errors by their kind; an
// interrupt as "Interrupted").
struct FailureInfo {
    std::string type;
    std::string message;
};
FailureInfo describe_failure(std::exception_ptr failure);

// Reports a failure that nothing else caught (CRITICAL line, then
// "Exception {type}: {message}" without prefix) and ends the process:
// status 130 for an interrupt, 1 otherwise.
[[noreturn]] void report_uncaught(std::exception_ptr failure);
// The same report without the end: gives the status report_uncaught ends with.
int print_uncaught(std::exception_ptr failure);

// Start-up hooks of the program: names the main thread, installs the
// interrupt handler and the handler for failures that escape everything
// (std::terminate).
void install_startup_hooks();

}  // namespace qzbp
