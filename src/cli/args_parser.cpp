// The only translation unit that sees CLI11: the option declarations of our parsers
// are turned into a CLI11 application for each parse.
#include "cli/args_parser.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "cli/nearest_names.hpp"
#include "cli/option_prefix.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"
#include "toolkit/settings_module.hpp"
#include "toolkit/process_exit.hpp"
#include "toolkit/text.hpp"

namespace qzbp {

namespace fs = std::filesystem;

namespace {

// Function-local static, so the list is built on first use and set_process_args() can run at any
// point of start-up. set_process_args() and process_args() both work on this one object.
std::vector<std::string>& process_args_store() {
    static std::vector<std::string> args;
    return args;
}

bool contains_word(const std::vector<std::string>& args, std::string_view word) {
    return std::find(args.begin(), args.end(), word) != args.end();
}

// Collects the names that the prefix matching and the subcommand search work with. Each option
// goes into long_names, but a flag stays out of value_names, because that list marks the options
// whose next word is their value. Only the top-level parser passes with_version, and only when it
// has a version.
OptionTable table_of(const ArgsParserWithConfig& parser, bool with_version) {
    OptionTable table;
    table.long_names.push_back("--help");
    if (with_version) table.long_names.push_back("--version");
    for (const auto& decl : parser.options()) {
        table.long_names.push_back(decl.long_name());
        if (decl.kind() != ArgKind::Flag) {
            table.value_names.push_back(decl.long_name());
            if (!decl.short_name().empty()) table.value_names.push_back(decl.short_name());
        }
    }
    return table;
}

// The environment's value for an option, when it names a variable that is set and not empty.
std::optional<std::string> env_value(const ArgSpec& decl) {
    if (decl.env_name().empty()) return std::nullopt;
    const char* v = std::getenv(decl.env_name().c_str());
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// Integer options take decimal text only: CLI11 on its own reads "010" as
// octal and "0x10" as hexadecimal. The text is rewritten to its plain
// decimal form before CLI11 converts it.
CLI::Validator decimal_integer() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            // CLI11 takes a returned text as the error and an empty one as success. "010" is
            // rewritten to "10" and "+7" to "7", while "0x10" fails on the 'x' and returns the
            // message.
            const auto n = parse_decimal_int(value);
            if (!n) return "not a decimal integer: " + value;
            value = std::to_string(*n);
            return {};
        },
        "", "");
}

std::string choice_text(const Value& v) { return to_text(v); }

// The storage CLI11 writes into during one parse.
struct Binding {
    // Ties one declaration to the CLI11 option made for it. At most one of text and number is set:
    // text for a Text option, number for an Int option, neither for a flag, whose value is read
    // from the option's count alone.
    const ArgSpec* decl = nullptr;
    CLI::Option* option = nullptr;
    std::string* text = nullptr;
    std::int64_t* number = nullptr;
};

// CLI11 keeps references to the elements of texts and numbers while later options append more, so
// these are deques: appending to a deque leaves references to its elements valid, which a growing
// vector would not. The state is declared ahead of the CLI::App that writes into it, so it also
// outlives it.
struct ParseState {
    std::deque<std::string> texts;
    std::deque<std::int64_t> numbers;
    std::vector<Binding> bindings;
    bool help_present = false;
    // Not owned. Null when no configuration was set or loaded, which can happen in format_help();
    // parse_args() puts an empty object in place first.
    const DataObject* config = nullptr;
};

// Null means that the configuration has nothing for this option. Callers test only the pointer, so
// a key that is found takes precedence over the environment and the built-in default.
const Value* config_value(const ParseState& state, const ArgSpec& decl) {
    return state.config ? state.config->find(decl.dest()) : nullptr;
}

constexpr const char* HELP_FLAG_TEXT = "show this help message and exit";

// Declares the parser's options on the app and appends one binding for each, in declaration order.
// parse_args() calls it for the top level first and then for the selected subcommand, and relies
// on that order to tell the two groups of bindings apart.
void configure_app(CLI::App& app, const ArgsParserWithConfig& parser, ParseState& state) {
    if (app.get_parent()) app.set_help_flag("-h,--help", HELP_FLAG_TEXT);  // the top level has it already
    for (const auto& decl : parser.options()) {
        std::string names = decl.long_name();
        if (!decl.short_name().empty()) names = decl.short_name() + "," + names;
        Binding b;
        b.decl = &decl;
        const Value* from_config = config_value(state, decl);
        // Only the default printed in help comes from here. The value an absent option really gets
        // is worked out in parse_args() after parsing, so the storage CLI11 writes into is not
        // read for it.
        const Value& shown_default = from_config ? *from_config : decl.default_value();
        switch (decl.kind()) {
            case ArgKind::Flag: b.option = app.add_flag(names)->description(decl.help()); break;
            case ArgKind::Int:
                b.number = &state.numbers.emplace_back(0);
                b.option = app.add_option(names, *b.number, decl.help());
                b.option->transform(decimal_integer());
                break;
            case ArgKind::Text:
                b.text = &state.texts.emplace_back();
                b.option = app.add_option(names, *b.text, decl.help());
                break;
        }
        CLI::Option* opt = b.option;
        // A repeated option is no error; the last one counts, so "--n 1 --n 2" gives 2.
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        if (decl.kind() != ArgKind::Flag && !shown_default.is_null()) opt->default_str(to_text(shown_default));
        if (decl.converter()) {
            // The converter is copied into the lambda, so the validator holds its own and needs
            // nothing from the declaration later.
            ArgConverter conv = decl.converter();
            opt->transform(CLI::Validator(
                [conv](std::string& value) -> std::string {
                    try {
                        value = conv(value);
                        return {};
                    } catch (const std::exception& e) {
                        // Returned as text, so that CLI11 reports a failed conversion as an
                        // ordinary parse error with the option's name instead of the converter's
                        // exception passing through app.parse().
                        return e.what();
                    }
                },
                "", ""));
        }
        if (!decl.choices().empty()) {
            // Transforms run before checks, so the choices are compared with the converted text.
            // Integer choices are compared as numbers: "05" has already become "5" and matches a
            // choice of 5. Other choices must match as text.
            if (decl.kind() == ArgKind::Int) {
                std::vector<std::int64_t> allowed;
                for (const auto& c : decl.choices()) allowed.push_back(c.as_int());
                opt->check(CLI::IsMember(allowed));
            } else {
                std::vector<std::string> allowed;
                for (const auto& c : decl.choices()) allowed.push_back(choice_text(c));
                opt->check(CLI::IsMember(allowed));
            }
        }
        // A value from the configuration file makes a required option
        // optional, except while help is shown, so help still says REQUIRED.
        // The environment does the same for the options that name a variable.
        if (decl.is_required() && !((from_config || env_value(decl)) && !state.help_present)) opt->required();
        // The binding points at an option owned by the app, so it can be used only while that app
        // exists.
        state.bindings.push_back(b);
    }
}

// The word standing where a subcommand name belongs when it names none: the
// first word after the global options, provided every option before it is
// one of ours (after an unknown option the parser's own message says more).
std::optional<std::string> unknown_subcommand(const std::vector<std::string>& args, const OptionTable& top,
                                              ArgsParserWithConfig& parser) {
    // An empty table handed out for each word makes the search accept a word that is no subcommand
    // of ours, which is the very word wanted here.
    static const OptionTable any;
    const int pos = find_subcommand_index(args, top, [](const std::string&) { return &any; });
    if (pos < 0) return std::nullopt;
    const std::string& word = args[pos];
    if (word.empty() || word[0] == '-') return std::nullopt;
    // The word is a real subcommand, so the failure has another cause and the parser's own message
    // should stand.
    for (const auto& sub : parser.subparsers())
        if (sub->prog() == parser.prog() + " " + word) return std::nullopt;
    for (int i = 0; i < pos; ++i) {
        const std::string& a = args[i];
        if (a.empty() || a[0] != '-') continue;  // a value
        // Cuts off an attached value, so that "--port=5" is looked up as "--port". The help and
        // version spellings are compared by hand because the short ones are not in the tables.
        const std::string name = a.substr(0, a.find('='));
        const bool known = name == "-h" || name == "--help" || name == "-v" || name == "--version" ||
                           std::find(top.long_names.begin(), top.long_names.end(), name) != top.long_names.end() ||
                           std::find(top.value_names.begin(), top.value_names.end(), name) != top.value_names.end();
        if (!known) return std::nullopt;
    }
    return word;
}

// "unknown subcommand 'getsn'; did you mean get_sn, set_sn?"
std::string unknown_subcommand_message(const std::string& word, ArgsParserWithConfig& parser) {
    std::vector<std::string> names;
    // A subparser's prog is the parent's prog, one space and its own name. With the parent "tool",
    // "tool get_sn" is cut after 5 characters and leaves "get_sn".
    for (const auto& sub : parser.subparsers()) names.push_back(sub->prog().substr(parser.prog().size() + 1));
    const auto near = nearest_names(word, names);
    std::string text = "unknown subcommand '" + word + "'";
    if (near.empty()) return text + " (" + parser.prog() + " --help lists them)";
    text += "; did you mean ";
    for (size_t i = 0; i < near.size(); ++i) text += (i ? ", " : "") + near[i];
    return text + "?";
}

// The parser lists unexpected words last first; users read them in the order
// they typed them. Same wording otherwise.
std::string extras_message(const CLI::App& app, const std::vector<std::string>& args) {
    std::vector<std::string> extras = app.remaining(true);
    if (extras.empty()) return {};
    // Each position can be claimed once, so a word typed twice is matched to both of its places
    // and not twice to the first.
    std::vector<bool> used(args.size(), false);
    std::vector<std::pair<size_t, std::string>> placed;
    for (auto& word : extras) {
        // A word that is not found literally on the line keeps this position past the end, so it
        // sorts behind the others; the stable sort leaves several such words in the order they
        // came.
        size_t at = args.size();
        for (size_t i = 0; i < args.size(); ++i)
            if (!used[i] && args[i] == word) {
                used[i] = true;
                at = i;
                break;
            }
        placed.emplace_back(at, std::move(word));
    }
    std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text =
        placed.size() > 1 ? "The following arguments were not expected:" : "The following argument was not expected:";
    for (const auto& [at, word] : placed) text += " " + word;
    return text;
}

// Picks the first line that begins with "Usage:" out of a full help text, so that errors can show
// the usage without the option list. Empty when there is no such line.
std::string usage_line(const std::string& help) {
    std::istringstream in(help);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Usage:", 0) == 0) return line;
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------

void set_process_args(std::vector<std::string> args) { process_args_store() = std::move(args); }
const std::vector<std::string>& process_args() { return process_args_store(); }

ArgSpec::ArgSpec(ArgKind kind, std::string long_name, std::string short_name, Value default_value, std::string help)
    : kind_(kind),
      long_name_(std::move(long_name)),
      short_name_(std::move(short_name)),
      default_(std::move(default_value)),
      help_(std::move(help)) {
    // The size test refuses a bare "--", which the prefix test alone would let through; "--x" is
    // the shortest name accepted.
    if (long_name_.size() < 3 || long_name_.compare(0, 2, "--") != 0)
        throw ValueError("option name must start with --: " + long_name_);
}

// This setter and the ones below return the declaration itself, so calls can be chained onto
// add_int(), add_text() and add_flag(), which hand back a reference to the stored declaration.
ArgSpec& ArgSpec::required(bool on) {
    required_ = on;
    return *this;
}
ArgSpec& ArgSpec::choices(std::vector<Value> values) {
    choices_ = std::move(values);
    return *this;
}
ArgSpec& ArgSpec::type(ArgConverter converter) {
    converter_ = std::move(converter);
    return *this;
}
ArgSpec& ArgSpec::default_value(Value value) {
    default_ = std::move(value);
    return *this;
}
ArgSpec& ArgSpec::help(std::string text) {
    help_ = std::move(text);
    return *this;
}
ArgSpec& ArgSpec::env(std::string name) {
    env_ = std::move(name);
    return *this;
}

// Accepts surrounding blanks, at most one sign and then digits only. Empty text, a lone sign, a
// blank after the sign, any other character and a number outside the 64-bit range all give
// nullopt.
std::optional<std::int64_t> parse_decimal_int(std::string_view text) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // accumulated negatively, so that the most negative value fits
    std::int64_t value = 0;
    for (const char c : text) {
        const int digit = c - '0';
        // Tests for overflow before the multiplication, since signed overflow is undefined. The
        // division rounds towards zero, which gives the exact limit: with value at
        // -922337203685477580, a next digit of 8 passes and yields the minimum, while a 9 moves
        // the limit to -922337203685477579 and is refused.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so "9223372036854775808" is refused without a
        // minus sign and accepted with one.
        if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        value = -value;
    }
    return value;
}

ArgsParserWithConfig::ArgsParserWithConfig(std::string prog, std::string description)
    : prog_(std::move(prog)), description_(std::move(description)) {}

ArgsParserWithConfig::~ArgsParserWithConfig() = default;

// Without a default the declaration holds a null Value: help then shows no default, and an option
// given nowhere is recorded as null. add_text() does the same.
ArgSpec& ArgsParserWithConfig::add_int(std::string long_name, std::optional<std::int64_t> default_value,
                                       std::string help) {
    return add_argument(ArgSpec(ArgKind::Int, std::move(long_name), "", default_value ? Value(*default_value) : Value(),
                                std::move(help)));
}

ArgSpec& ArgsParserWithConfig::add_text(std::string long_name, std::optional<std::string> default_value,
                                        std::string help) {
    return add_argument(ArgSpec(ArgKind::Text, std::move(long_name), "",
                                default_value ? Value(*default_value) : Value(), std::move(help)));
}

// The default of false means that a flag given neither on the command line nor elsewhere still has
// an entry in the record.
ArgSpec& ArgsParserWithConfig::add_flag(std::string long_name, std::string short_name, std::string help) {
    return add_argument(
        ArgSpec(ArgKind::Flag, std::move(long_name), std::move(short_name), Value(false), std::move(help)));
}

// Long names are the key of the whole parser, so a second declaration of the same one is refused
// here, before CLI11 sees it.
ArgSpec& ArgsParserWithConfig::add_argument(ArgSpec decl) {
    if (find_option(decl.long_name())) throw ValueError("conflicting option: " + decl.long_name());
    return options_.emplace_back(std::move(decl));
}

ArgSpec* ArgsParserWithConfig::find_option(const std::string& long_name) {
    for (auto& decl : options_)
        if (decl.long_name() == long_name) return &decl;
    return nullptr;
}

// An empty version means that the program has none: the version flag is then neither declared to
// CLI11 nor listed among the names that prefixes can match.
void ArgsParserWithConfig::set_version(std::string version, std::string help) {
    version_ = std::move(version);
    version_help_ = std::move(help);
}

// Setting a name again replaces its value in place. parse_args() applies these after the options,
// so a default named like an option's entry in the record overrides that entry.
void ArgsParserWithConfig::set_defaults(std::string name, Value value) {
    for (auto& [key, v] : defaults_) {
        if (key == name) {
            v = std::move(value);
            return;
        }
    }
    defaults_.emplace_back(std::move(name), std::move(value));
}

void ArgsParserWithConfig::set_subcommand_group(std::string title, std::string description, std::string help) {
    group_title_ = std::move(title);
    group_description_ = std::move(description);
    group_help_ = std::move(help);
}

ArgsParserWithConfig& ArgsParserWithConfig::add_subparser(std::string name, std::string help) {
    // Searches only the parsers already added. find_subparser() would call add_subparsers_for()
    // again, and adding one subcommand must not set off another round of adding.
    if (find_added_subparser(name)) throw ValueError("conflicting subcommand: " + name);
    // The help text is copied here as the subcommand's own description and moved two lines below
    // into the line the parent's list shows, so these statements must keep their order.
    auto sub = std::make_unique<ArgsParserWithConfig>(prog_ + " " + name, help);
    sub->parent_ = this;
    sub->subparser_help_ = std::move(help);
    // Each subparser sits behind its own unique_ptr, so the returned reference, and pointers such
    // as the selected one in parse_args(), stay valid when more are added or the list is sorted.
    subparsers_.push_back(std::move(sub));
    return *subparsers_.back();
}

// Gives add_subparsers_for() the chance to add just this name before looking it up. Null when
// there is still no such subcommand.
ArgsParserWithConfig* ArgsParserWithConfig::find_subparser(const std::string& name) {
    const std::vector<std::string> words{name};
    need_subparsers(&words);
    return find_added_subparser(name);
}

ArgsParserWithConfig* ArgsParserWithConfig::find_added_subparser(const std::string& name) {
    const std::string full = prog_ + " " + name;
    for (auto& sub : subparsers_)
        if (sub->prog_ == full) return sub.get();
    return nullptr;
}

// Asks for the whole set: a null word list stands for every subcommand, where a list of words
// limits the work to those it names.
const std::deque<std::unique_ptr<ArgsParserWithConfig>>& ArgsParserWithConfig::subparsers() {
    need_subparsers(nullptr);
    return subparsers_;
}

// Adds subcommands on demand. The count taken before tells whether anything was added, so repeated
// calls do not sort again. It can grow and reorder subparsers_, so it must not be called while a
// loop runs over that list.
void ArgsParserWithConfig::need_subparsers(const std::vector<std::string>* words) {
    const std::size_t before = subparsers_.size();
    add_subparsers_for(words);
    // the ones added now go where their names put them, as help lists them
    if (subparsers_.size() != before)
        std::stable_sort(subparsers_.begin(), subparsers_.end(),
                         [](const auto& a, const auto& b) { return a->prog_ < b->prog_; });
}

void ArgsParserWithConfig::set_config(std::shared_ptr<DataObject> config) { config_ = std::move(config); }

// Finds the configuration file before the real parse, because its values decide which defaults
// help shows and which required options may be left out. It scans process_args(), not the list
// later given to parse_args(). On return config_ is set, to an empty object when there is no file.
// Only a faulty --config is reported here; errors from reading the file go to the caller.
void ArgsParserWithConfig::load_config() {
    const OptionTable table = table_of(*this, !version_.empty());
    std::string path;
    try {
        path = find_config_file(process_args(), table.long_names, table.value_names);
    } catch (const ValueError& e) {
        // The pre-scan stops the program before anything runs.
        print_flush();
        std::fprintf(stderr, "Usage: %s [OPTIONS] [SUBCOMMAND]\n%s: error: --config: %s\n", prog_.c_str(),
                     prog_.c_str(), e.what());
        exit_process(2);
    }
    config_ = path.empty() ? std::make_shared<DataObject>() : read_config_file(path);
}

// A non-zero status always leaves by exception, with the message inside it for the caller to
// report; parse_args() counts on this and has no return after its error calls. Status 0 prints the
// message and a blank line, then ends the program, or throws with status 0 when exit_ends_program_
// is off.
void ArgsParserWithConfig::exit(int status, const std::string& message) {
    if (!message.empty()) notice(PrintOpts{.use_prefix = false}, message);
    if (status == 0) {
        notice(PrintOpts{.use_prefix = false}, "");
        print_flush();
        if (!exit_ends_program_) throw ArgsParseArgmentError(0);
        exit_process(0);
    }
    throw ArgsParseArgmentError(status, message);
}

// Builds an app for this one text and drops it afterwards. All subcommands are added, but by name
// and help line only, without their options. Marking help as present keeps required options shown
// as required even when the configuration supplies them.
std::string ArgsParserWithConfig::format_help() {
    need_subparsers(nullptr);
    ParseState state;
    state.help_present = true;
    state.config = config_.get();
    CLI::App app(description_, prog_);
    app.set_help_flag("-h,--help", HELP_FLAG_TEXT);
    if (!version_.empty()) app.set_version_flag("-v,--version", version_, version_help_);
    configure_app(app, *this, state);
    for (const auto& sub : subparsers_)
        app.add_subcommand(sub->prog_.substr(prog_.size() + 1), sub->subparser_help_)->group(group_title_);
    return app.help();
}

// Turns a command line into the record of option values. Prefixes are expanded first, then the
// subcommand is located, then a CLI11 app is built with the top-level options and those of the
// selected subcommand. After the parse, options missing from the line are filled from the other
// sources. Errors go out through exit() with status 2, after a usage line on stderr.
std::shared_ptr<DataObject> ArgsParserWithConfig::parse_args(const std::vector<std::string>& args_in) {
    // From here on config_ is never null, so the record can carry it even when load_config() was
    // not called.
    if (!config_) config_ = std::make_shared<DataObject>();
    need_subparsers(&args_in);

    // Long option prefixes first: each parser's section with its own table.
    const OptionTable top = table_of(*this, !version_.empty());
    // The lookup hands out pointers to these tables and may add more later, so the container must
    // not move its elements.
    std::deque<OptionTable> sub_tables;
    const SubcommandTables lookup = [&](const std::string& name) -> const OptionTable* {
        ArgsParserWithConfig* sub = find_subparser(name);
        if (!sub) return nullptr;
        return &sub_tables.emplace_back(table_of(*sub, false));
    };

    ParseState state;
    // The process's own words are checked as well, because args_in may be a different list.
    state.help_present = contains_word(process_args(), "-h") || contains_word(process_args(), "--help") ||
                         contains_word(args_in, "-h") || contains_word(args_in, "--help");
    state.config = config_.get();

    CLI::App app(description_, prog_);
    app.set_help_flag("-h,--help", HELP_FLAG_TEXT);
    if (!version_.empty()) app.set_version_flag("-v,--version", version_, version_help_);
    configure_app(app, *this, state);

    std::vector<std::string> args;
    try {
        // Everything below works on the expanded line, so option names need to be compared only in
        // full.
        args = expand_option_prefixes(args_in, top, lookup);
    } catch (const AmbiguousOptionError& e) {
        print_flush();
        // The app has no subcommands yet at this point, so this usage line comes from the
        // top-level options alone.
        std::fprintf(stderr, "%s\n", usage_line(app.help()).c_str());
        exit(2, prog_ + ": error: " + e.what());
    }
    const int sub_index = find_subcommand_index(args, top, lookup);
    ArgsParserWithConfig* selected = sub_index >= 0 ? find_subparser(args[sub_index]) : nullptr;

    // Only the named subcommand gets its options, and only help lists every
    // subcommand: building the others would be wasted start-up time. The
    // parser can enter no subcommand whose name is not on the line, so the
    // ones that are stay, whatever the look-up above made of them.
    const size_t top_bindings = state.bindings.size();
    // Checked again on the expanded words, since a prefix such as "--hel" turns into "--help" only
    // during the expansion.
    const bool listed = state.help_present || contains_word(args, "-h") || contains_word(args, "--help");
    if (listed) need_subparsers(nullptr);
    // Remembers which subparsers the app already has, so that usage() can add the rest without
    // repeating one, which CLI11 refuses.
    std::set<const ArgsParserWithConfig*> added;
    auto add_subcommand = [&](const ArgsParserWithConfig& sub) {
        CLI::App* s = app.add_subcommand(sub.prog_.substr(prog_.size() + 1), sub.subparser_help_);
        s->group(group_title_);
        added.insert(&sub);
        return s;
    };
    if (!subparsers_.empty()) {
        // Zero is allowed, so a line without a subcommand parses and the record then holds the
        // top-level options alone.
        app.require_subcommand(0, 1);
        for (const auto& sub : subparsers_) {
            if (!listed && sub.get() != selected && !contains_word(args, sub->prog_.substr(prog_.size() + 1))) continue;
            CLI::App* s = add_subcommand(*sub);
            // The others are known to the app by name only, and no bindings exist for them.
            if (sub.get() == selected) configure_app(*s, *sub, state);
        }
    }
    // Usage lines name the subcommands the way help does.
    auto usage = [&]() {
        // Completes the list only when an error needs it, so a successful parse does not pay for
        // building every subcommand.
        need_subparsers(nullptr);
        for (const auto& sub : subparsers_)
            if (!added.count(sub.get())) add_subcommand(*sub);
        return usage_line(app.help());
    };

    // CLI11 takes its words from the back of the vector, so the line has to be handed over last
    // word first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::Success& e) {
        // help or version: the platform's text, then our orderly exit
        std::ostringstream out, err;
        // Only formats the text into the two streams. Flushing our own pending output before
        // writing it keeps the order on the terminal.
        app.exit(e, out, err);
        print_flush();
        std::fputs(out.str().c_str(), stdout);
        std::fflush(stdout);
        exit(0);
    } catch (const CLI::ParseError& e) {
        // An unknown option ahead of the subcommand can hide it from the
        // look-up above while the parser still enters it.
        const auto entered = app.get_subcommands();
        const std::string prog = selected          ? selected->prog_
                                 : entered.empty() ? prog_
                                                   : prog_ + " " + entered.front()->get_name();
        // A misspelt subcommand: named first, with the nearest real ones.
        need_subparsers(nullptr);
        const auto unknown =
            selected || !entered.empty() || subparsers_.empty() ? std::nullopt : unknown_subcommand(args, top, *this);
        std::string what = unknown ? unknown_subcommand_message(*unknown, *this) : std::string(e.what());
        // Only the unexpected-words error is reworded; the other parse errors keep CLI11's text.
        if (!unknown && dynamic_cast<const CLI::ExtrasError*>(&e))
            if (std::string ordered = extras_message(app, args); !ordered.empty()) what = std::move(ordered);
        print_flush();
        std::fprintf(stderr, "%s\n", usage().c_str());
        exit(2, prog + ": error: " + what);
    }

    // The record: every option by its long name, then the parser defaults.
    auto record = std::make_shared<DataObject>();
    // The first value that cannot be converted stops both passes of fill below, and is reported
    // once after them.
    std::string failure;
    // Writes the record entries for the bindings from begin up to, but not including, end.
    // Top-level options go first and the subcommand's second, so a subcommand option with the same
    // name in the record is the one that stays.
    auto fill = [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end && failure.empty(); ++i) {
            const Binding& b = state.bindings[i];
            const ArgSpec& decl = *b.decl;
            const std::string dest = decl.dest();
            // Given on the command line, which outranks every other source. The text has already
            // been through the transforms during the parse, so it is stored without converting it
            // again.
            if (b.option->count() > 0) {
                if (decl.kind() == ArgKind::Flag) record->set_item(dest, true);
                else if (decl.kind() == ArgKind::Int) record->set_item(dest, *b.number);
                else record->set_item(dest, *b.text);
                continue;
            }
            // Absent: the configuration file's value, else the built-in
            // default; text defaults go through the option's conversion.
            const Value* from_config = config_value(state, decl);
            // The environment ranks between the file and the built-in default: with 5 in the file
            // and 7 in the variable the record gets 5, and without the file entry it gets 7.
            const auto from_env = from_config ? std::nullopt : env_value(decl);
            Value value = from_config ? *from_config : from_env ? Value(*from_env) : decl.default_value();
            // Text from a file, a variable or a default gets the treatment a typed word had, so
            // "010" becomes 10 for an integer option. A value that is not text, such as a JSON
            // number or a null default, goes into the record unchanged.
            if (value.is_str()) {
                if (decl.kind() == ArgKind::Int) {
                    const auto n = parse_decimal_int(value.as_str());
                    if (!n) {
                        failure = "Could not convert: " + decl.long_name() + " = " + value.as_str();
                        break;
                    }
                    value = *n;
                } else if (decl.converter()) {
                    try {
                        value = decl.converter()(value.as_str());
                    } catch (const std::exception& e) {
                        failure = decl.long_name() + ": " + e.what();
                        break;
                    }
                }
            }
            record->set_item(dest, std::move(value));
        }
    };
    fill(0, top_bindings);
    if (selected) fill(top_bindings, state.bindings.size());
    if (!failure.empty()) {
        print_flush();
        std::fprintf(stderr, "%s\n", usage().c_str());
        exit(2, (selected ? selected->prog_ : prog_) + ": error: " + failure);
    }
    // The subcommand's defaults come second, so they win over a top-level default of the same
    // name.
    for (const auto& [name, value] : defaults_) record->set_item(name, value);
    if (selected)
        for (const auto& [name, value] : selected->defaults_) record->set_item(name, value);
    record->set_item("_config", Value(config_));
    return record;
}

// ---------------------------------------------------------------------------
// Configuration files

std::string find_config_file(const std::vector<std::string>& args, const std::vector<std::string>& long_names,
                             const std::vector<std::string>& value_options) {
    // Set anew by each --config on the line, so the last one wins.
    std::optional<std::string> chosen;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "--") break;
        if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
            const auto eq = word.find('=');
            std::string full;
            try {
                // Prefixes have to be resolved here too, because this scan runs on the raw words
                // before parse_args() expands them.
                full = match_long_option(word.substr(0, eq), long_names);
            } catch (const AmbiguousOptionError&) {
                continue;  // reported by the parser proper
            }
            const bool has_value = std::find(value_options.begin(), value_options.end(), full) != value_options.end();
            if (full == "--config") {
                if (eq != std::string::npos) {
                    chosen = word.substr(eq + 1);
                } else if (i + 1 < args.size()) {
                    chosen = args[++i];
                } else {
                    // load_config() catches this and prints it behind "--config:".
                    throw ValueError("expected one argument");
                }
            } else if (has_value && eq == std::string::npos) {
                // Steps over the option's value. Without this, the 5 in "--port 5 --config a.json"
                // would be taken for the subcommand and end the scan before --config.
                ++i;
            }
            continue;
        }
        if (word.size() > 1 && word[0] == '-') {
            // Only an exact short name takes the next word; with the value attached, as in "-p5",
            // the word is complete and nothing is skipped.
            if (std::find(value_options.begin(), value_options.end(), word) != value_options.end()) ++i;
            continue;
        }
        break;  // the subcommand: the rest is not ours
    }
    if (chosen) {
        const std::string path = normalise_path(*chosen, true);
        const std::string ext = fs::path(path).extension().string();
        // The suffix decides later which reader is used, so a path with neither suffix is refused
        // before the file is touched.
        if (ext != ".json" && ext != SETTINGS_MODULE_SUFFIX) throw ValueError("Not support " + path);
        return path;
    }
    // Without --config the current directory is searched, JSON first. The error_code overloads
    // make a failed look-up count as no file instead of throwing; an empty result tells
    // load_config() to use an empty configuration.
    std::error_code ec;
    if (fs::exists("./config.json", ec)) return "./config.json";
    const std::string module = std::string("config") + SETTINGS_MODULE_SUFFIX;
    if (fs::exists(module, ec)) return module;
    return {};
}

namespace {

std::string read_whole_file(const std::string& path) {
    std::error_code ec;
    // Tested on its own because opening a directory can succeed on some platforms and fail only
    // when reading, which would lose the clear message.
    if (fs::is_directory(path, ec)) throw FileError("cannot read " + path + ": Is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileError("cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream out;
    out << in.rdbuf();
    // Looks at the input stream alone: for an empty file the copy sets a fail bit on the output
    // stream, which is no read error, and empty text is returned.
    if (in.bad()) throw FileError("cannot read " + path);
    return out.str();
}

}  // namespace

DataObject read_settings_module(const std::string& path) {
    // The toolkit reads the assignments (never running anything); option
    // names are matched in lower case.
    DataObject file;
    module_file_load(file, path, true);  // integers are decimal, as on the command line
    DataObject out;
    // "PORT = 5" is therefore found under "port". Keys of a JSON file are not changed in this way
    // and must be written as the options expect them.
    for (const auto& [name, value] : file.items()) out.set_item(to_lower(name), value);
    return out;
}

std::shared_ptr<DataObject> read_config_file(const std::string& path) {
    std::error_code ec;
    // A file that does not exist gives an empty configuration, not an error, so the caller gets an
    // object in this case too.
    if (!fs::exists(path, ec)) return std::make_shared<DataObject>();
    if (fs::path(path).extension() == SETTINGS_MODULE_SUFFIX)
        return std::make_shared<DataObject>(read_settings_module(path));
    // Kept outside the try block below, as its errors already name the file and would otherwise
    // carry the path twice.
    const std::string text = read_whole_file(path);
    Value parsed;
    try {
        parsed = json_parse(text, JsonObjects::record);
    } catch (const Error& e) {
        // the parser's message says where; the file's name says which file
        throw ValueError(path + ": " + e.what());
    }
    // Options are looked up by name, so valid JSON with an array or a bare value at the top level
    // is refused as well.
    if (!parsed.is_object()) throw ValueError(path + ": the configuration must be one JSON object");
    return parsed.as_object();
}

}  // namespace qzbp
