/*
 * Holds the table of subcommand registrations and decides which of them run, and when. A
 * registration builds the parser of its subcommand, so running only the ones a command line names
 * spares the work for the others. register_subcommands runs a table at once;
 * register_subcommands_on_demand queues it in pending_, from which register_named takes the
 * entries that match. Both go through by_name, so parsers are added in name order within a table.
 * device_subcmd_create is the shared start of registrations whose subcommands address a device.
 */
#include "cli/subcmd.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "cli/devices_file.hpp"
#include "cli/subcmd_app_log.hpp"
#include "cli/subcmd_ble_scan.hpp"
#include "cli/subcmd_console.hpp"
#include "cli/subcmd_control.hpp"
#include "cli/subcmd_debug_appdata.hpp"
#include "cli/subcmd_discover.hpp"
#include "cli/subcmd_encrypt_aes.hpp"
#include "cli/subcmd_fileops.hpp"
#include "cli/subcmd_firmware.hpp"
#include "cli/subcmd_flow.hpp"
#include "cli/subcmd_identity.hpp"
#include "cli/subcmd_login.hpp"
#include "cli/subcmd_netconf.hpp"
#include "cli/subcmd_sysinfo.hpp"
#include "cli/subcmd_tables.hpp"
#include "cli/subcmd_test_data.hpp"

namespace qzbp {

namespace {
// One entry per subcommand, kept in ascending order of the names: the
// registration's name and the registration, for example
//   {"_subcmd_get_sn", _subcmd_get_sn},
// (_subcmd_discover adds discover_<name> for every transport as well).
// The registration operations themselves live in their families' files; the
// README's command list names every subcommand too (a cli test compares them).
constexpr SubcmdEntry SUBCMD_TABLE[] = {
    {"_subcmd_ble_scan", _subcmd_ble_scan},
    {"_subcmd_call", _subcmd_call},
    {"_subcmd_change_password", _subcmd_change_password},
    {"_subcmd_chip_key", _subcmd_chip_key},
    {"_subcmd_clear_orv_flow_node_repo", _subcmd_clear_orv_flow_node_repo},
    {"_subcmd_console", _subcmd_console},
    {"_subcmd_delete_orv_flow_graph", _subcmd_delete_orv_flow_graph},
    {"_subcmd_discover", _subcmd_discover},
    {"_subcmd_download_orv_flow_graph", _subcmd_download_orv_flow_graph},
    {"_subcmd_encrypt_aes", _subcmd_encrypt_aes},
    {"_subcmd_enter", _subcmd_enter},
    {"_subcmd_exit", _subcmd_exit},
    {"_subcmd_fileops_delete", _subcmd_fileops_delete},
    {"_subcmd_fileops_delete_dir", _subcmd_fileops_delete_dir},
    {"_subcmd_fileops_read", _subcmd_fileops_read},
    {"_subcmd_fileops_read_dir", _subcmd_fileops_read_dir},
    {"_subcmd_fileops_readdirs", _subcmd_fileops_readdirs},
    {"_subcmd_fileops_write", _subcmd_fileops_write},
    {"_subcmd_fileops_write_dir", _subcmd_fileops_write_dir},
    {"_subcmd_firmware", _subcmd_firmware},
    {"_subcmd_firmware_clear", _subcmd_firmware_clear},
    {"_subcmd_firmware_key", _subcmd_firmware_key},
    {"_subcmd_get_appdata", _subcmd_get_appdata},
    {"_subcmd_get_cpuload", _subcmd_get_cpuload},
    {"_subcmd_get_debug", _subcmd_get_debug},
    {"_subcmd_get_iotconf", _subcmd_get_iotconf},
    {"_subcmd_get_netconf", _subcmd_get_netconf},
    {"_subcmd_get_orv_flow_node", _subcmd_get_orv_flow_node},
    {"_subcmd_get_orv_flow_node_ex", _subcmd_get_orv_flow_node_ex},
    {"_subcmd_get_orv_flow_node_repo", _subcmd_get_orv_flow_node_repo},
    {"_subcmd_get_sn", _subcmd_get_sn},
    {"_subcmd_get_stack", _subcmd_get_stack},
    {"_subcmd_get_sysinfo", _subcmd_get_sysinfo},
    {"_subcmd_get_sysstat", _subcmd_get_sysstat},
    {"_subcmd_get_test", _subcmd_get_test},
    {"_subcmd_is_login", _subcmd_is_login},
    {"_subcmd_list_cmd", _subcmd_list_cmd},
    {"_subcmd_load_orv_flow_graph", _subcmd_load_orv_flow_graph},
    {"_subcmd_log_parse", _subcmd_log_parse},
    {"_subcmd_login", _subcmd_login},
    {"_subcmd_logout", _subcmd_logout},
    {"_subcmd_mac", _subcmd_mac},
    {"_subcmd_netif_name", _subcmd_netif_name},
    {"_subcmd_orv_flow_graph_info", _subcmd_orv_flow_graph_info},
    {"_subcmd_orv_flow_node_desc", _subcmd_orv_flow_node_desc},
    {"_subcmd_orv_flow_run_info", _subcmd_orv_flow_run_info},
    {"_subcmd_orv_flow_sys_info", _subcmd_orv_flow_sys_info},
    {"_subcmd_recover", _subcmd_recover},
    {"_subcmd_reload_orv_flow_graph", _subcmd_reload_orv_flow_graph},
    {"_subcmd_restart", _subcmd_restart},
    {"_subcmd_set_app_log", _subcmd_set_app_log},
    {"_subcmd_set_appdata", _subcmd_set_appdata},
    {"_subcmd_set_debug", _subcmd_set_debug},
    {"_subcmd_set_iotconf", _subcmd_set_iotconf},
    {"_subcmd_set_netconf", _subcmd_set_netconf},
    {"_subcmd_set_orv_flow_node", _subcmd_set_orv_flow_node},
    {"_subcmd_set_orv_flow_node_ex", _subcmd_set_orv_flow_node_ex},
    {"_subcmd_set_orv_flow_node_repo", _subcmd_set_orv_flow_node_repo},
    {"_subcmd_set_sn", _subcmd_set_sn},
    {"_subcmd_set_sysinfo", _subcmd_set_sysinfo},
    {"_subcmd_set_test", _subcmd_set_test},
};
}  // namespace

// The table has static storage, so pointers to its entries, such as those in pending_, stay valid
// for the whole run.
std::span<const SubcmdEntry> Subcmd::table() { return SUBCMD_TABLE; }

namespace {

// The registrations of `entries` in ascending order of their names: a table
// out of order must still give alphabetical help.
std::vector<const SubcmdEntry*> by_name(std::span<const SubcmdEntry> entries) {
    std::vector<const SubcmdEntry*> order;
    order.reserve(entries.size());
    for (const auto& e : entries)
        if (e.add) order.push_back(&e);
    // The sort is skipped for a table already in order, the usual case. stable_sort keeps entries
    // of equal name in their table order.
    if (!std::is_sorted(order.begin(), order.end(), [](auto* a, auto* b) { return a->name < b->name; }))
        std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->name < b->name; });
    return order;
}

constexpr std::string_view REGISTRATION_PREFIX = "_subcmd_";

// Whether a word may be a subcommand the registration named _subcmd_X adds:
// X itself or X_<more>.
bool names_registration(std::string_view word, std::string_view entry) {
    if (entry.substr(0, REGISTRATION_PREFIX.size()) != REGISTRATION_PREFIX) return true;  // unknown form: run it
    const std::string_view x = entry.substr(REGISTRATION_PREFIX.size());
    // The length is compared before word[x.size()] is read, so a word equal to x is accepted
    // without indexing past its end.
    return word.substr(0, x.size()) == x && (word.size() == x.size() || word[x.size()] == '_');
}

}  // namespace

// Runs the registrations immediately and leaves pending_ untouched; the same table should not be
// queued as well, or its subcommands would be registered a second time on demand.
void Subcmd::register_subcommands(std::span<const SubcmdEntry> entries) {
    for (const SubcmdEntry* e : by_name(entries)) e->add(*this);
}

void Subcmd::register_subcommands_on_demand(std::span<const SubcmdEntry> entries) {
    const auto order = by_name(entries);
    // Appends to what is already queued: order by name holds within one call's entries, not across
    // several calls.
    pending_.insert(pending_.end(), order.begin(), order.end());
}

// Works in two passes: matching entries move from pending_ to `due`, then they are run in the
// order they were queued. An entry leaves the queue when it is first named, so a later call with
// the same word does not add its parser again. An empty list of words names nothing, unlike a null
// pointer, which takes everything left.
void Subcmd::register_named(const std::vector<std::string>* words) {
    std::vector<const SubcmdEntry*> due;
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Each word is tested, wherever it stands, so an option value that happens to equal a
        // subcommand's name registers that one too. This only adds a parser; it does not choose
        // what runs.
        const bool named = !words || std::any_of(words->begin(), words->end(), [&](const std::string& w) {
            return names_registration(w, (*it)->name);
        });
        if (named) {
            due.push_back(*it);
            // erase returns the iterator to the next entry, so this branch must not advance it
            // again.
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    // taken off the list first: a registration may look its parser up again
    for (const SubcmdEntry* e : due) e->add(*this);
}

// The returned reference lets the registration append its own options, which therefore follow the
// two common ones.
ArgsParserWithConfig& device_subcmd_create(Subcmd& s, CmdFunc func, PrepareFunc prepare_func, int flags,
                                           std::optional<std::string> help) {
    ArgsParserWithConfig& p =
        s.subcmd_create(std::move(func), std::move(prepare_func), flags, std::nullopt, std::move(help));
    p.add_text("--devices", std::nullopt, "设备信息的文件路径").required().type(DevicesType());
    // Stays plain text at this point; the runner's _args_prepare turns a non-empty value into
    // bytes before the command reads it.
    p.add_text("--mac", std::nullopt,
               "目标设备的 mac 地址，格式为 hex 格式字符串如 \"0A 22 33 44 55 EE\"（缺省则使用 --devices "
               "选项中的第一个设备）；");
    return p;
}

}  // namespace qzbp
