#pragma once
// The argument framework of the command-line program: parsers that take
// option defaults from a configuration file, accept unambiguous prefixes of
// long options and end the program the way the runner wants.
//
//   ArgsParserWithConfig& p = ...;
//   p.add_int("--mtu", 1024, "最大传输单元").choices({0, 1});
//   p.add_text("--devices", std::nullopt, "设备信息的文件路径").required().type(DevicesType());
//   p.add_flag("--append", "-a", "追加");
//
// The parsed record holds every option by its long name (without dashes),
// the parser defaults (set_defaults) and the configuration map as "_config".
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/path_types.hpp"
#include "toolkit/data_object.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {

// The command line was rejected; carries the parser's exit status.
class ArgsParseArgmentError : public Error {
public:
    explicit ArgsParseArgmentError(int status, const std::string& message = "") : Error(message), status_(status) {}
    const char* kind() const noexcept override { return "ArgsParseArgmentError"; }
    int status() const noexcept { return status_; }

private:
    int status_;
};

// The process's own command-line arguments (without the program name). main
// records them; configuration lookup and the help test read them.
void set_process_args(std::vector<std::string> args);
const std::vector<std::string>& process_args();

enum class ArgKind { Flag, Int, Text };

// One option. The setters return the option so that they chain.
class ArgSpec {
public:
    ArgSpec(ArgKind kind, std::string long_name, std::string short_name, Value default_value, std::string help);

    ArgSpec& required(bool on = true);
    ArgSpec& choices(std::vector<Value> values);
    ArgSpec& type(ArgConverter converter);  // applied to text values
    ArgSpec& default_value(Value value);
    ArgSpec& help(std::string text);
    // The environment variable that supplies the value (when set and not
    // empty) where neither the command line nor the configuration file does;
    // like a configuration value it makes a required option optional.
    ArgSpec& env(std::string name);

    ArgKind kind() const { return kind_; }
    const std::string& long_name() const { return long_name_; }  // with "--"
    std::string dest() const { return long_name_.substr(2); }    // the record's field name
    const std::string& short_name() const { return short_name_; }
    const Value& default_value() const { return default_; }
    const std::vector<Value>& choices() const { return choices_; }
    const ArgConverter& converter() const { return converter_; }
    const std::string& help() const { return help_; }
    bool is_required() const { return required_; }
    const std::string& env_name() const { return env_; }

private:
    ArgKind kind_;
    std::string long_name_;
    std::string short_name_;
    Value default_;
    std::vector<Value> choices_;
    ArgConverter converter_;
    std::string help_;
    std::string env_;
    bool required_ = false;
};

// An integer option's text: decimal digits with an optional sign and
// surrounding blanks; leading zeros are kept as typed ("010" is 10). Any
// other form ("0x10", "1e3", "") gives nothing.
std::optional<std::int64_t> parse_decimal_int(std::string_view text);

class ArgsParserWithConfig {
public:
    ArgsParserWithConfig(std::string prog, std::string description);
    virtual ~ArgsParserWithConfig();
    ArgsParserWithConfig(const ArgsParserWithConfig&) = delete;
    ArgsParserWithConfig& operator=(const ArgsParserWithConfig&) = delete;

    ArgSpec& add_int(std::string long_name, std::optional<std::int64_t> default_value, std::string help);
    ArgSpec& add_text(std::string long_name, std::optional<std::string> default_value, std::string help);
    ArgSpec& add_flag(std::string long_name, std::string short_name, std::string help);
    ArgSpec& add_argument(ArgSpec decl);

    // "--version"/"-v": prints `version` and an empty line and ends with status 0.
    void set_version(std::string version, std::string help);
    // A field every parse of this parser puts into the record.
    void set_defaults(std::string name, Value value);

    // The group that holds the subcommands (shown in help under `title`).
    void set_subcommand_group(std::string title, std::string description, std::string help);
    ArgsParserWithConfig& add_subparser(std::string name, std::string help);
    ArgsParserWithConfig* find_subparser(const std::string& name);
    // Every subparser, in the order of their names once any came on demand.
    const std::deque<std::unique_ptr<ArgsParserWithConfig>>& subparsers();

    const std::string& prog() const { return prog_; }
    const std::string& description() const { return description_; }
    const std::deque<ArgSpec>& options() const { return options_; }
    ArgSpec* find_option(const std::string& long_name);

    // Configuration lookup over the process's arguments: the --config value
    // of the global section (a wrong suffix ends the program with status 2),
    // else "./config.json", else "config" + SETTINGS_MODULE_SUFFIX. An
    // unreadable file throws. Subparsers share the map.
    void load_config();
    void set_config(std::shared_ptr<DataObject> config);
    const std::shared_ptr<DataObject>& config() const { return config_; }

    // Parses one command line (without the program name) into a new record.
    // Help and version end the program through exit(0); a rejected command
    // line calls exit(2, message), which throws ArgsParseArgmentError.
    std::shared_ptr<DataObject> parse_args(const std::vector<std::string>& args);

    // The parser's exit behaviour: the message as a NOTICE line without
    // prefix; status 0 ends the program after an empty NOTICE line; any other
    // status throws ArgsParseArgmentError(status).
    virtual void exit(int status, const std::string& message = "");

    // Inside an interactive console, help and version must not end the
    // program: with this on, status 0 throws ArgsParseArgmentError(0) after
    // the empty line, and the caller goes on.
    void set_exit_ends_program(bool on) { exit_ends_program_ = on; }

    std::string format_help();  // the help text of this parser

protected:
    // Subparsers may be added on demand: a parser that holds many builds
    // only those a command line names. The override adds (with
    // add_subparser) the subparsers that `words` name, or every one when
    // `words` is null; the parser calls it before it looks a subparser up
    // or lists them. The default has them all from the start.
    virtual void add_subparsers_for(const std::vector<std::string>* words) { (void)words; }

private:
    void need_subparsers(const std::vector<std::string>* words);
    ArgsParserWithConfig* find_added_subparser(const std::string& name);
    friend struct ParserAccess;
    std::string prog_;
    std::string description_;
    std::string version_;
    std::string version_help_;
    std::string group_title_ = "Subcommands";
    std::string group_description_;
    std::string group_help_;
    ArgsParserWithConfig* parent_ = nullptr;
    std::deque<ArgSpec> options_;
    std::deque<std::unique_ptr<ArgsParserWithConfig>> subparsers_;
    std::string subparser_help_;
    std::vector<std::pair<std::string, Value>> defaults_;
    std::shared_ptr<DataObject> config_;
    bool exit_ends_program_ = true;
};

// Settings module reader: one "name = value" per line; values are
// double-quoted (or single-quoted) text, optionally prefixed by r (taken
// without escape processing) and/or f (taken literally: nothing is
// evaluated), integers, True, False or None. Blank lines and "#" comments are
// skipped; names starting with "_" are left out; the others are lower-cased.
// The file is read, never run; anything else throws ValueError naming the line.
DataObject read_settings_module(const std::string& path);

// The configuration file the process's arguments choose: the path of
// `--config` found among the global options (`value_options` lists the
// global options that take a value, so their values are skipped), else
// "./config.json" when it exists, else "config" + SETTINGS_MODULE_SUFFIX when
// it exists, else empty. A --config value with another suffix throws
// ValueError("Not support {path}").
std::string find_config_file(const std::vector<std::string>& args, const std::vector<std::string>& long_names,
                             const std::vector<std::string>& value_options);

// Reads a configuration file (JSON object or settings module) into a record.
std::shared_ptr<DataObject> read_config_file(const std::string& path);

}  // namespace qzbp
