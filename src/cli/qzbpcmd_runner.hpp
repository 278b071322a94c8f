#pragma once
// The runner of qzbpcmd: the program's global options, its subcommands, the
// option record's preparation and logging, the result line and the exit
// status.
#include <memory>
#include <optional>
#include <span>

#include "cli/cmd_runner.hpp"
#include "cli/subcmd.hpp"

namespace qzbp {

class ProgressDisplay;
class QzbpClientBase;

// What the runner needs of the connected client: its progress bar (reset
// after every command) and its tear-down at the end of the process.
class RunnerClient {
public:
    virtual ~RunnerClient() = default;
    virtual ProgressDisplay* progress_bar() = 0;  // null when it has none
    virtual void destroy() = 0;
};

class QzbpcmdRunner : public CmdRunner, public Subcmd {
public:
    // Builds the parsers, keeps `table` (the program's own by default) to
    // register each subcommand when a line names it (every one for help),
    // and reads the configuration file.
    explicit QzbpcmdRunner(std::span<const SubcmdEntry> table = Subcmd::table());
    ~QzbpcmdRunner() override;

    QzbpClientBase& client_get() override;
    // The console subcommand (subcmd_console.cpp).
    CmdResult console(DataObject& args);

    void _args_add() override;
    void _args_prepare(DataObject& args) override;
    void _args_clear(std::optional<int> result) override;
    void result_info(int result) override;
    [[noreturn]] void exit_fin(std::optional<int> result) override;

    // After Ctrl-C: the client's usual tear-down (logout, or leaving protocol
    // mode), cut short after `bound_ms` or by another Ctrl-C; skipped when a
    // second Ctrl-C came already. The interrupt stays pending afterwards only
    // when the bound or a second Ctrl-C raised it.
    void teardown_after_interrupt(double bound_ms = INTERRUPT_TEARDOWN_MS);
    static constexpr double INTERRUPT_TEARDOWN_MS = 1000;

    // The exit status for a result: 0, -1 without a result, else the last
    // status a device reported.
    static int exit_status(std::optional<int> result);

    // The option record as logged: MAC as typed, passwords masked.
    static std::string masked_args_json(const DataObject& args, const Value& mac_as_typed);

    // Puts in a client made elsewhere (tests); the runner tears it down
    // like its own.
    void client_set(std::unique_ptr<QzbpClientBase> client);

protected:
    ArgsParserWithConfig& subcmd_parent() override { return *this; }
    void add_subparsers_for(const std::vector<std::string>* words) override { register_named(words); }

private:
    std::unique_ptr<QzbpClientBase> qzbpc_;  // created by the first subcommand that needs a device (client_get)
    int interrupts_at_start_;                // the process's Ctrl-C count when the runner was made
};

// The whole program: start-up hooks, a runner over `table`, one run, exit.
[[noreturn]] void qzbpcmd_main(int argc, char** argv, std::span<const SubcmdEntry> table = Subcmd::table());

// "0A 22 33 44 55 EE", "0a:22:33:44:55:ee" or "0A-22-33-44-55-EE" -> bytes:
// pairs of hexadecimal digits; between two pairs any blanks and at most one
// ":" or "-". ValueError otherwise.
Bytes mac_text_to_bytes(std::string_view text);

// "mqtt_user" and "tesk_user" given without a password part ("user") take
// it from QZBP_MQTT_PASSWORD / QZBP_TESK_PASSWORD when those are set; a
// password part already there is never replaced.
void credentials_password_from_env(DataObject& args);

// Mask shown in place of passwords in logged options.
inline constexpr const char* PASSWORD_MASK = "******";

}  // namespace qzbp
