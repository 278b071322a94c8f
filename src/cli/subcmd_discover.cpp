/*
 * Registers the discover subcommands and runs the scan behind them. A prepare step first turns the
 * choice of transports into a list under "only"; discover then checks the options, deals with the
 * old devices file, scans, merges the results with earlier entries if asked, and writes the file.
 * The general command and the one for each transport share both the builder and the operation, and
 * differ in the "only" list and in the options they offer.
 */
#include "cli/subcmd_discover.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "cli/devices_file.hpp"
#include "cli/prog_bar.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/qzbpcmd_errors.hpp"
#include "cli/subcmd.hpp"
#include "discovery/qzbp_manager.hpp"
#include "discovery/transports.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

namespace fs = std::filesystem;

namespace {

// Lower bound of --time_ms, itself allowed: 100 is accepted and 99 is refused.
constexpr double MIN_TIME_MS = 100;

// Gives the transport names as a quoted list for help and error texts; names a and b would give
// ['a', 'b'].
std::string transports_text() {
    std::string out = "[";
    for (std::size_t i = 0; i < TRANS_INTERFACE.size(); ++i)
        out += fmt::format("{}'{}'", i ? ", " : "", TRANS_INTERFACE[i]);
    return out + "]";
}

// Splits at commas without trimming blanks. Empty text gives no names, but empty pieces are kept:
// "a," gives "a" and "", because after the comma start equals the size and the loop runs once
// more. check_only thus gets to see a stray comma.
std::vector<std::string> split_only(const std::string& text) {
    std::vector<std::string> names;
    if (text.empty()) return names;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find(',', start), text.size());
        names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

void check_only(const std::string& text) {
    for (const std::string& name : split_only(text))
        if (std::find(TRANS_INTERFACE.begin(), TRANS_INTERFACE.end(), name) == TRANS_INTERFACE.end())
            throw ValueError(fmt::format("'{}' not in {}", name, transports_text()));
}

bool has(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The pointer is borrowed from the value and holds only as long as the value keeps its record.
// Anything other than a record gives null, which lets callers step through nested records without
// an exception.
const DataObject* record_of(const Value& v) { return v.is_object() ? v.as_object().get() : nullptr; }

// A missing record or mac gives an empty string, so entries loaded from an existing devices file
// can be compared and printed even when they are incomplete.
std::string entry_mac(const Value& entry) {
    const DataObject* e = record_of(entry);
    const DataObject* device = e ? record_of(e->attr("device")) : nullptr;
    return device ? device->get_str("mac", "") : std::string();
}

void print_found(const Value& entry, bool old) {
    const DataObject* e = record_of(entry);
    const DataObject* trans = e ? record_of(e->attr("trans")) : nullptr;
    print_notice(fmt::format("mac=\"{}\" in {}{}", entry_mac(entry), trans ? trans->get_str("itf_repr", "") : "",
                             old ? " old" : ""));
}

// The devices file and its per-device directory must be two different
// things, and the file must not be a directory: discovery replaces the one
// and empties the other.
void check_devices_path(const fs::path& path) {
    // With an error code, a path that does not exist yet counts as not being a directory instead
    // of throwing.
    std::error_code ec;
    if (fs::is_directory(path, ec)) throw QzbpCmdArgError("--devices names a directory, not a file: " + path.string());
    // The comparison is made on normalized text, so "./x" and "x" count as the same path; links
    // are not resolved.
    if (fs::path(path).lexically_normal() == devices_dir_of(path).lexically_normal())
        throw QzbpCmdArgError("--devices must not be named like its per-device directory: " + path.string());
}

}  // namespace

CmdResult discover(DataObject& args) {
    const auto time_ms = static_cast<double>(args.get_int("time_ms", 2000));
    if (time_ms < MIN_TIME_MS)
        throw QzbpCmdArgError(fmt::format("--time_ms {} is too short (at least {})", time_ms, MIN_TIME_MS));
    const fs::path path = args.get_str("devices");
    check_devices_path(path);

    const bool append = args.get_bool("append", false);
    List earlier;
    // The old file is dealt with before the scan. With --append its entries are loaded into memory
    // first; without it the file is removed, so a scan that fails later cannot leave an outdated
    // list behind that looks like its result.
    if (append) {
        earlier = devices_get(path.string()).attr("devices").as_list();
    } else {
        std::error_code ec;
        // gone already (a discovery beside this one removed it) is fine
        if (fs::remove(path, ec); ec) throw FileError("cannot remove " + path.string() + ": " + ec.message());
    }

    std::unique_ptr<TimeProgBar> bar;
    if (args.get_int("progbar", 1) != 0) bar = std::make_unique<TimeProgBar>(time_ms);
    auto manager = QzbpManager::create(args);
    const std::vector<DataObject> found = manager->scan_devices(time_ms);
    if (bar) bar->complete();
    // Finding nothing is a result; not being able to look is not.
    if (const auto reasons = manager->blind_reasons(); !reasons.empty()) {
        for (const std::string& why : reasons) print_error("discover: could not scan: " + why);
        print_error("discover: no interface could be opened, nothing was looked at");
        // This return comes before devices_write, so with --append the existing devices file stays
        // as it was.
        return false;
    }

    List entries;
    std::vector<std::string> found_macs;
    for (const DataObject& server : found) {
        if (!record_of(server.attr("trans")) || !record_of(server.attr("device")))
            throw ValueError("a found device lacks its device or trans record");
        const Value entry(server.copy());
        print_found(entry, false);
        found_macs.push_back(entry_mac(entry));
        entries.push_back(entry);
    }
    // Found devices come first and replace earlier entries of the same mac. If the file held A and
    // B and the scan found B and C, the new order is B, C, A, with B's fresh record and only A
    // marked as old.
    for (const Value& entry : earlier) {
        if (has(found_macs, entry_mac(entry))) continue;
        print_found(entry, true);
        entries.push_back(entry);
    }
    devices_write(path, entries);
    // Nothing left out goes unsaid, on the console at its default level: a
    // --max cut and devices heard too late are warnings (the user's limits
    // made them), a full device list fails the run.
    if (manager->stopped_at_max())
        print_notice(
            fmt::format("discover: warning: --max {} reached: the scan stopped there", args.get_int("max", 0)));
    for (const std::string& line : manager->shortfalls()) print_notice("discover: warning: " + line);
    if (manager->list_full()) {
        print_error(fmt::format("discover: devices were left out: {} is incomplete", path.string()));
        // The file has been written by now and holds the devices that did fit; only the command's
        // result reports the failure.
        return false;
    }
    return {};
}

// More than one transport makes the general command, which has --only; a single one fixes the list
// to that name. The list must not be empty, because the prepare step takes its first element.
void _init_subcmd_discover(Subcmd& s, const std::vector<std::string>& transports, const std::string& name,
                           const std::string& help) {
    const bool all = transports.size() > 1;
    // Captures by value, since the step runs long after the caller's list is gone. It replaces the
    // text of --only with a list, the form in which the scan manager receives it for both kinds of
    // command.
    PrepareFunc prepare{"discover_prepare", [transports, all](DataObject& args) {
                            List only;
                            if (all) {
                                for (const std::string& n : split_only(args.get_str("only", ""))) only.emplace_back(n);
                            } else {
                                only.emplace_back(transports.front());
                            }
                            args.set_item("only", std::move(only));
                        }};
    auto& p = s.subcmd_create({"discover", discover}, std::move(prepare), 0, name, help);
    p.add_text("--devices", std::nullopt, "保存搜索到设备信息的文件路径").required();
    p.add_int("--time_ms", 2000, "搜索总时间");
    p.add_int("--max", static_cast<std::int64_t>(SCAN_MAX_DEFAULT), "最大搜索数量，搜索到该数量的设备则停止搜索");
    p.add_int("--chk_sysinfo", 1, "是否读取 qzbp 的系统信息").choices({0, 1});
    p.add_flag("--append", "-a", "搜索出的新设备是否追加到当前设备信息文件中");
    if (all) {
        std::string names;
        // The default of --only is all names joined by commas, so leaving the option out searches
        // every transport.
        for (const auto name : TRANS_INTERFACE) names += (names.empty() ? "" : ",") + std::string(name);
        p.add_text("--only", names, "仅搜索指定接口，可选值 " + transports_text() + "，多项以,号分隔")
            .type([](const std::string& value) {
                check_only(value);
                return value;
            });
    }
    for (const TransportDesc* desc : qzbp::transports()) {
        if (!has(transports, desc->name)) continue;
        for (const DiscoverOption& o : desc->discover_options) {
            auto& added = o.integer ? p.add_int(std::string(o.name), o.int_default, std::string(o.help))
                                    : p.add_text(std::string(o.name),
                                                 o.has_default ? std::optional<std::string>(o.text_default)
                                                               : std::optional<std::string>(),
                                                 std::string(o.help));
            if (!o.choices.empty()) added.choices(o.choices);
        }
    }
}

// discover over every transport, then each transport's own discover_<name>
// (in the order of their names, as help lists them).
void _subcmd_discover(Subcmd& s) {
    _init_subcmd_discover(s, {TRANS_INTERFACE.begin(), TRANS_INTERFACE.end()}, "discover", "搜索设备");
    // Sorts a copy of the pointers, so the transport table keeps its own order, which the loop
    // adding the options follows.
    std::vector<const TransportDesc*> by_name(qzbp::transports().begin(), qzbp::transports().end());
    std::sort(by_name.begin(), by_name.end(), [](auto* a, auto* b) { return a->name < b->name; });
    for (const TransportDesc* desc : by_name)
        _init_subcmd_discover(s, {std::string(desc->name)}, "discover_" + std::string(desc->name),
                              std::string(desc->discover_help));
}

}  // namespace qzbp
