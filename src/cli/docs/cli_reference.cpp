/*
 * Turns the option tables of the command-line parsers into plain records for the documentation
 * writers to print. describe_program walks the top parser and its subparsers, and describe_option
 * settles what kind of value each option takes from its choices, fixed name sets and the type of
 * its path converter. command_families then sorts the finished commands under fixed titles. Its
 * groups hold pointers into the ProgramDoc, so that record must outlive them and its command list
 * must stay unchanged meanwhile.
 */
#include "cli/docs/cli_reference.hpp"

#include <algorithm>
#include <set>

#include "cli/devices_file.hpp"
#include "cli/path_types.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "toolkit/data_object.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

namespace {

// The converters tell local paths apart: every FilePathType (whatever its
// arguments) wraps the same closure type, and likewise for the others.
bool same_converter(const ArgConverter& a, const ArgConverter& b) {
    // Compares the type of the stored callable, not its state. Two empty functions would both
    // report void as their type, so the emptiness checks keep an option without a converter from
    // matching.
    return a && b && a.target_type() == b.target_type();
}

// Options whose value is a local path although they have no converter (the
// program writes the file): these names on any subcommand, but for the few
// that name a path on the device, and some by subcommand.
const std::set<std::string> LOCAL_FILE_NAMES = {"--file", "--output", "--new_file", "--heap_file", "--logf_path"};
// Entries here and in the two sets below have the form "subcommand:--option", the key that
// describe_option builds.
const std::set<std::string> REMOTE_PATHS = {"fileops_delete:--file"};
const std::set<std::string> LOCAL_FILES = {"fileops_read:--dst_file"};
const std::set<std::string> LOCAL_DIRS = {"fileops_read_dir:--dst_dir"};
// Options that take a log level by name (digits work too; the names are
// what a user types).
const std::set<std::string> LEVEL_OPTIONS = {"--logc_level", "--logf_level"};
std::vector<std::string> level_names() {
    std::vector<std::string> names = {"DEBUG", "INFO", "WARN", "ERROR", "NOTICE", "CRITICAL"};
    for (const auto& n : names) loglevel_int(n);  // throws should the table lose one
    return names;
}
// Options whose value is a list of choices separated by commas.
const std::set<std::string> CHOICE_LISTS = {"--only"};

OptionDoc describe_option(const std::string& command, const ArgSpec& arg) {
    // For a global option the command is empty, which gives a key such as ":--file", so the
    // per-subcommand sets cannot match it.
    const std::string key = command + ":" + arg.long_name();
    OptionDoc o;
    o.long_name = arg.long_name();
    o.short_name = arg.short_name();
    o.help = arg.help();
    o.required = arg.is_required();
    o.env = arg.env_name();
    o.number = arg.kind() == ArgKind::Int;
    // A flag takes no value, so its default is left out rather than shown as something the user
    // could type.
    if (!arg.default_value().is_null() && arg.kind() != ArgKind::Flag) o.default_text = to_text(arg.default_value());
    for (const Value& c : arg.choices()) o.choices.push_back(to_text(c));
    const ArgConverter& conv = arg.converter();
    // The first match decides, so the order matters. Choices declared on the option win over the
    // name sets, and --mac is settled before any converter is looked at.
    if (arg.kind() == ArgKind::Flag) {
        o.hint = ValueHint::None;
    } else if (!o.choices.empty()) {
        o.hint = ValueHint::Choice;
    } else if (LEVEL_OPTIONS.count(o.long_name)) {
        o.hint = ValueHint::Choice;
        // The option declares no choices of its own when this is reached, so the names fill an
        // empty list.
        o.choices = level_names();
    } else if (CHOICE_LISTS.count(o.long_name)) {
        o.hint = ValueHint::List;
        o.choices.assign(TRANS_INTERFACE.begin(), TRANS_INTERFACE.end());
    } else if (o.long_name == "--mac") {
        o.hint = ValueHint::Mac;
    } else if (same_converter(conv, DirPathType()) || LOCAL_DIRS.count(key)) {
        o.hint = ValueHint::Directory;
    } else if (same_converter(conv, FilePathType()) || same_converter(conv, DevicesType()) ||
               o.long_name == "--devices" || LOCAL_FILES.count(key) ||
               (LOCAL_FILE_NAMES.count(o.long_name) && !REMOTE_PATHS.count(key))) {
        o.hint = ValueHint::File;
    } else {
        o.hint = ValueHint::Text;
    }
    return o;
}

std::vector<OptionDoc> describe_options(const std::string& command, const ArgsParserWithConfig& parser) {
    std::vector<OptionDoc> out;
    for (const ArgSpec& arg : parser.options()) out.push_back(describe_option(command, arg));
    return out;
}

// The families follow the way the program's subcommands are grouped in its
// sources; a name none of them lists lands in the last one.
struct FamilyDef {
    const char* title;
    std::vector<std::string> names;
};
const std::vector<FamilyDef>& family_defs() {
    // Built once on the first call. The order here is the order of the families in the result. A
    // name should stand in one family only, since command_families would list it under each that
    // names it.
    static const std::vector<FamilyDef> defs = {
        {"Discovery and sessions",
         {"console", "discover", "discover_ble", "discover_com", "discover_mqtt", "discover_tesk", "discover_udpm",
          "enter", "exit", "is_login", "login", "logout", "change_password"}},
        {"Firmware and keys", {"firmware", "firmware_clear", "firmware_key", "encrypt_aes", "chip_key"}},
        {"Device identity and control",
         {"call", "recover", "restart", "mac", "set_sn", "get_sn", "list_cmd", "netif_name"}},
        {"Configuration and system information",
         {"get_netconf", "set_netconf", "get_iotconf", "set_iotconf", "set_debug", "get_debug", "set_appdata",
          "get_appdata", "get_sysstat", "get_sysinfo", "set_sysinfo", "set_test", "get_test"}},
        {"Diagnostics, files and logs",
         {"get_stack", "get_cpuload", "fileops_delete", "fileops_delete_dir", "fileops_write", "fileops_read",
          "fileops_readdirs", "fileops_write_dir", "fileops_read_dir", "set_app_log", "log_parse", "ble_scan"}},
        {"Flow graphs",
         {"get_orv_flow_node", "get_orv_flow_node_ex", "set_orv_flow_node", "set_orv_flow_node_ex",
          "orv_flow_node_desc", "orv_flow_sys_info", "orv_flow_run_info", "orv_flow_graph_info",
          "set_orv_flow_node_repo", "get_orv_flow_node_repo", "clear_orv_flow_node_repo", "download_orv_flow_graph",
          "load_orv_flow_graph", "reload_orv_flow_graph", "delete_orv_flow_graph"}},
    };
    return defs;
}

}  // namespace

ProgramDoc describe_program(ArgsParserWithConfig& top, const std::string& version) {
    ProgramDoc doc;
    doc.prog = top.prog();
    doc.description = top.description();
    doc.version = version;
    // These two records are written by hand and keep the default hint None, so they are documented
    // as taking no value.
    OptionDoc help;
    help.long_name = "--help";
    help.short_name = "-h";
    help.help = "show this help message and exit";
    OptionDoc ver;
    ver.long_name = "--version";
    ver.short_name = "-v";
    ver.help = "软件版本：" + version;
    doc.globals = {help, ver};
    // An empty command name marks these as global. They are appended so that --help and --version
    // stay in front.
    for (auto& o : describe_options("", top)) doc.globals.push_back(std::move(o));
    for (const auto& sub : top.subparsers()) {
        CommandDoc c;
        // A subparser's prog is taken to be the top prog, one separator and the subcommand: with
        // "qzbpcmd" (7 characters), "qzbpcmd login" is cut at 8 and leaves "login". A prog shorter
        // than that offset would make substr throw.
        c.name = sub->prog().substr(top.prog().size() + 1);
        c.help = sub->description();
        c.options = describe_options(c.name, *sub);
        doc.commands.push_back(std::move(c));
    }
    return doc;
}

std::vector<CommandFamily> command_families(const ProgramDoc& doc) {
    std::vector<CommandFamily> out;
    std::set<std::string> placed;
    for (const auto& def : family_defs()) {
        CommandFamily f{def.title, {}};
        // Looping over the document rather than the family's names keeps the commands in parser
        // order, and a listed name that the program lacks is passed over.
        for (const auto& c : doc.commands)
            if (std::find(def.names.begin(), def.names.end(), c.name) != def.names.end()) {
                // Points at the element inside doc.commands, which is why the loop variable has to
                // be a reference.
                f.commands.push_back(&c);
                placed.insert(c.name);
            }
        // A family with no matching command is dropped, so no empty heading is printed.
        if (!f.commands.empty()) out.push_back(std::move(f));
    }
    CommandFamily other{"Other subcommands", {}};
    for (const auto& c : doc.commands)
        if (!placed.count(c.name)) other.commands.push_back(&c);
    if (!other.commands.empty()) out.push_back(std::move(other));
    return out;
}

}  // namespace qzbp
