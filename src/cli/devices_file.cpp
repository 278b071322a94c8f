/*
 * Reads the saved device entries and turns the chosen one into options for a connection.
 * devices_get() joins the per-device files with the devices file and passes each entry through
 * checked_mac(), so args_devices_prepare() can follow "device", "mac" and "trans" without testing
 * them again. That function selects by MAC, copies the transport's members into the record, lowers
 * the frame sizes and sets two compatibility flags. client_kind() reads those flags, so it belongs
 * after the preparation.
 */
#include "cli/devices_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "cli/qzbpcmd_constants.hpp"
#include "cli/qzbpcmd_errors.hpp"
#include "cli/qzbpcmd_runner.hpp"
#include "discovery/scan_records.hpp"
#include "discovery/transports.hpp"
#include "ovis/ovis_packet.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/private_file.hpp"
#include "toolkit/version.hpp"

namespace qzbp {

namespace fs = std::filesystem;

namespace {

// Never returns, which is why parse_file() needs no return after its catch block.
[[noreturn]] void bad_file(const fs::path& file, const std::string& reason) {
    throw QzbpCmdDevicesJsonError(file.string() + ": " + reason);
}

std::string read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) bad_file(file, "cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    // Streaming an empty file sets the fail bit on the output stream, not on the input. Testing
    // bad() on the input therefore reports real read errors and lets an empty file come back as
    // empty text.
    if (in.bad()) bad_file(file, "cannot be read");
    return text.str();
}

Value parse_file(const fs::path& file, const std::string& text) {
    try {
        return json_parse(text, JsonObjects::record);
    } catch (const std::exception& e) {
        bad_file(file, std::string("not valid JSON: ") + e.what());
    }
}

// The pointer is borrowed from the value's shared object and is valid only while something still
// holds that object. Anything other than an object gives null.
const DataObject* record_of(const Value& v) { return v.is_object() ? v.as_object().get() : nullptr; }

// The entry's MAC text, after checking the members every reader relies on.
std::string checked_mac(const fs::path& file, const Value& entry) {
    const DataObject* e = record_of(entry);
    if (!e || e->is_list_mode()) bad_file(file, "a device entry is not a JSON object");
    const DataObject* device = record_of(e->attr("device"));
    if (!device) bad_file(file, "a device entry has no \"device\" object");
    const Value& mac = device->attr("mac");
    if (!mac.is_str()) bad_file(file, "a device entry has no \"device\".\"mac\" text");
    try {
        // The length error is thrown into the handler just below, so unreadable text and a wrong
        // byte count end in the same message.
        if (mac_text_to_bytes(mac.as_str()).size() != 6) throw ValueError("not six bytes");
    } catch (const ValueError&) {
        bad_file(file, fmt::format("device MAC {} is not six hexadecimal pairs", json_dumps(mac)));
    }
    const DataObject* trans = record_of(e->attr("trans"));
    if (!trans || trans->is_list_mode()) bad_file(file, "a device entry has no \"trans\" object");
    const Value& kind = trans->attr("itf_type");
    // args_devices_prepare() dereferences the result of trans_members_of() for this kind without a
    // null test, so an unknown kind has to be refused here.
    if (!kind.is_str() || !trans_members_of(kind.as_str()))
        bad_file(file,
                 "a device entry has no known \"trans\".\"itf_type\" (UdpmItf, ComItf, MqttItf, BleItf, TeskItf)");
    return mac.as_str();
}

// A devices file or per-device directory that another user could have
// written is refused: its entries choose where the password and the
// device's bytes go.
void require_owned(const fs::path& path, OwnedKind kind) {
    // Turns the ownership failure into the error type that the other problems with devices files
    // use.
    try {
        require_owner_only(path, kind);
    } catch (const FileError& e) {
        throw QzbpCmdDevicesJsonError(e.what());
    }
}

// symlink_status() does not follow links, so a link whose target is gone still counts as present
// and goes on to the ownership check. A path whose status cannot be determined counts as absent.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::string mac_hex_plain(const Bytes& mac) {
    std::string out;
    for (const auto b : mac) out += fmt::format("{:02x}", b);
    return out;
}

std::string mac_hex_spaced(const Bytes& mac) {
    std::string out;
    for (std::size_t i = 0; i < mac.size(); ++i) out += fmt::format("{}{:02x}", i ? " " : "", mac[i]);
    return out;
}

// A member of the wrong type raises an error that names it, rather than falling back to a default
// size; `what` is just the label in that message.
std::int64_t int_member(const DataObject& record, std::string_view name, const char* what) {
    const Value& v = record.attr(name);
    if (!v.is_int()) throw QzbpCmdDevicesJsonError(fmt::format("{}.{} is not an integer: {}", what, name, to_text(v)));
    return v.as_int();
}

// The smallest frame limit a message-sized packet may leave: below it the
// sizes stay as the device gave them.
constexpr std::int64_t MESSAGE_MFU_MIN = 128;

// mfu and mtu lowered to what the device's server takes.
void lower_sizes(DataObject& args, const DataObject& sysinfo) {
    const Value& server = sysinfo.attr("qzbps_server");
    // An object here settles both sizes and ends the function. A server given as plain text, which
    // choose_kind() reads as the version, carries no sizes and falls through to qzbp_max_packet.
    if (const DataObject* qs = record_of(server)) {
        const auto mfu = args.get_int("mfu", 1024), server_mfu = int_member(*qs, "mfu", "qzbps_server");
        print_info(fmt::format("mfu=min(args.mfu={}, qzbps_server.mfu={})", mfu, server_mfu));
        args.set_item("mfu", std::min(mfu, server_mfu));
        const auto mtu = args.get_int("mtu", 1024), server_mtu = int_member(*qs, "mtu", "qzbps_server");
        print_info(fmt::format("mtu=min(args.mtu={}, qzbps_server.mtu={})", mtu, server_mtu));
        args.set_item("mtu", std::min(mtu, server_mtu));
        return;
    }
    const Value& max_packet = sysinfo.attr("qzbp_max_packet");
    if (max_packet.is_null()) return;
    const auto max = int_member(sysinfo, "qzbp_max_packet", "sysinfo");
    // Zero is taken as no stated limit; using it in std::min would bring mfu down to 0.
    if (max == 0) return;
    const auto mfu = args.get_int("mfu", 1024);
    print_info(fmt::format("mfu=min(args.mfu={}, qzbp_max_packet={})", mfu, max));
    args.set_item("mfu", std::min(mfu, max));
    const auto mtu = args.get_int("mtu", 1024);
    print_info(fmt::format("mtu=min(args.mtu={}, qzbp_max_packet={})", mtu, max + 12));
    // The mtu may exceed the packet limit by 12. With both options at 1024 and a limit of 244, mfu
    // becomes 244 and mtu 256; options that are already smaller stay as they are.
    args.set_item("mtu", std::min(mtu, max + 12));
}

// Over a transport whose writes are messages on a shared medium (a broker's
// topic pair), a packet written in two messages can have another client's
// message between its pieces: the device then reads neither. Frames are kept
// small enough for one packet to go out as one write of at most mtu bytes.
void fit_packet_in_write(DataObject& args) {
    const auto mfu = args.get_int("mfu", 1024), mtu = args.get_int("mtu", 1024);
    const auto header = static_cast<std::int64_t>(OVIS_HEADER_LEN);
    // Nothing changes when a full frame plus header already fits in one write, or when the room
    // left would be under MESSAGE_MFU_MIN. With mfu and mtu both 1024, mfu drops by the header
    // length; with an mtu of 128 the header leaves too little, so mfu stays.
    if (mfu + header <= mtu || mtu - header < MESSAGE_MFU_MIN) return;
    print_info(fmt::format("mfu=min(args.mfu={}, mtu-{}={}): one packet per message", mfu, header, mtu - header));
    args.set_item("mfu", mtu - header);
}

// The client kind from the server version the entry records.
void choose_kind(DataObject& args, const Value& sysinfo_value) {
    // Both flags are reset first, so a record prepared a second time does not keep the choice made
    // for an earlier device.
    args.set_item("compat_qzbps_server_0_1_4", false);
    args.set_item("compat_qzbps_server_1_0_x", false);
    if (sysinfo_value.is_null()) return;
    // This default applies when sysinfo exists but names no server version. Without any sysinfo
    // the function has already returned with both flags false, which means the current client.
    std::string version = "0.1.4";
    if (const DataObject* sysinfo = record_of(sysinfo_value); sysinfo && !sysinfo->is_list_mode()) {
        const Value& server = sysinfo->attr("qzbps_server");
        if (!server.is_null()) {
            print_info("qzbps_server:", server);
            const Value& ver = record_of(server) ? record_of(server)->attr("ver") : server;
            version = to_text(ver);
        }
    }
    const Version v(version);
    // At most one flag is set: "0.1.4" sets the first, "1.0.3" the second and "1.1.0" neither. The
    // warning below has its own threshold and does not affect the choice.
    if (v <= "0.1.4") args.set_item("compat_qzbps_server_0_1_4", true);
    else if (v < "1.1.0") args.set_item("compat_qzbps_server_1_0_x", true);
    if (v < BIND_QZBPS_SERVER)
        print_warn(
            fmt::format("The qzbps_server@{} needs to be updated >={} to support the full functionality of "
                        "qzbpcmd@{}.",
                        version, BIND_QZBPS_SERVER, QZBPCMD_VERSION));
}

}  // namespace

// "/a/list.json" gives "/a/devices", and a bare "list.json" gives "./devices".
fs::path devices_dir_of(const fs::path& devices_file) {
    return (devices_file.has_parent_path() ? devices_file.parent_path() : fs::path(".")) / "devices";
}

DataObject devices_get(const std::string& path) {
    List entries;
    std::vector<std::string> dir_macs;
    std::error_code ec;
    const fs::path dir = devices_dir_of(path);
    // A symbolic link is let in here so that require_owned() judges it instead of the directory
    // being silently passed over.
    if (const auto type = fs::symlink_status(dir, ec).type();
        type == fs::file_type::directory || type == fs::file_type::symlink) {
        require_owned(dir, OwnedKind::directory);
        // only the names discovery writes; anything else there is not ours
        std::vector<fs::path> files;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (is_device_file_name(name) && it->symlink_status(ec).type() != fs::file_type::directory)
                files.push_back(it->path());
        }
        // The loop also stops when ec is set, so a listing that breaks off halfway is reported
        // rather than taken as complete.
        if (ec) bad_file(dir, "cannot be listed: " + ec.message());
        // Directory order is unspecified. Sorting keeps the list stable, which matters because
        // args_devices_prepare() falls back to the first entry when no MAC is given.
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            require_owned(file, OwnedKind::regular_file);
            const std::string text = read_whole(file);
            // An empty per-device file counts as no entry, whereas the text of the main devices
            // file goes to the parser even when empty.
            if (text.empty()) continue;
            Value entry = parse_file(file, text);
            dir_macs.push_back(checked_mac(file, entry));
            entries.push_back(std::move(entry));
        }
    }
    if (present(path)) {
        require_owned(path, OwnedKind::regular_file);
        const Value top = parse_file(path, read_whole(path));
        const DataObject* file = record_of(top);
        const Value* list = file && !file->is_list_mode() ? file->find("devices") : nullptr;
        if (!list || !list->is_list()) bad_file(path, "expected an object with a \"devices\" list");
        std::vector<std::pair<std::string, Value>> checked;
        // The whole list is checked before any of it is added, so one malformed entry rejects the
        // file.
        for (const Value& entry : list->as_list()) checked.emplace_back(checked_mac(path, entry), entry);
        // Where the directory already supplied the same MAC text, its entry wins and the one from
        // the devices file is dropped.
        for (auto& [mac, entry] : checked)
            if (std::find(dir_macs.begin(), dir_macs.end(), mac) == dir_macs.end()) entries.push_back(std::move(entry));
    }
    DataObject out;
    out.set_item("devices", std::move(entries));
    return out;
}

// Wraps the entries in the object with a "devices" list that devices_get() expects. Sorted keys
// keep the output order independent of how the entries were built.
void devices_write(const fs::path& path, const List& entries) {
    Map top;
    top.set("devices", entries);
    write_private_file(path, json_dumps(Value(std::move(top)), {.indent = 4, .sort_keys = true}));
}

// Either source is enough, so the returned path may name a file that does not exist; devices_get()
// then reads the directory alone.
ArgConverter DevicesType() {
    return [](const std::string& value) {
        const std::string path = normalise_path(value, false);
        std::error_code ec;
        const fs::path dir = devices_dir_of(path);
        if (!fs::exists(path, ec) && !fs::is_directory(dir, ec))
            throw ValueError("No such file: " + path + ", or directory: " + dir.string());
        return path;
    };
}

void args_devices_prepare(DataObject& args) {
    const DataObject devices = devices_get(args.get_str("devices"));
    const List& list = devices.attr("devices").as_list();
    // The fallback below calls list.front(), which needs at least one entry.
    if (list.empty()) throw Error("not found device in --devices option");

    Bytes mac;
    const Value& given = args.attr("mac");
    // The MAC arrives as bytes, as the integer list this function stores at its end, or not at
    // all, in which case the first device is used.
    if (given.is_bytes()) {
        mac = given.as_bytes();
    } else if (given.is_list()) {  // already prepared (a command run again)
        for (const Value& b : given.as_list()) mac.push_back(static_cast<std::uint8_t>(b.as_int()));
    } else {
        mac = mac_text_to_bytes(list.front().as_object()->attr("device").as_object()->get_str("mac"));
        print(fmt::format("not found --mac option, use first device {}", mac_hex_spaced(mac)));
    }

    bool matched = false;
    // The loop does not stop at a match. If several entries share the MAC, each is applied in turn
    // and the later one overrides the members it also has.
    for (const Value& entry_value : list) {
        const DataObject& entry = *entry_value.as_object();
        const DataObject& device = *entry.attr("device").as_object();
        // Comparing bytes rather than text makes the spelling of the MAC in the entry irrelevant.
        if (mac_text_to_bytes(device.get_str("mac")) != mac) continue;
        matched = true;
        const DataObject& trans = *entry.attr("trans").as_object();
        // The record is masked before it is logged, and the level test avoids building the text
        // when it would not be shown.
        if (can_print(LEVEL_INFO)) print_info("trans: " + json_dumps(masked_record(entry.attr("trans"))));
        // Only the members that say how to reach the device over its kind:
        // an entry never chooses a local path or another option.
        for (const std::string& name : *trans_members_of(trans.get_str("itf_type")))
            if (const Value* value = trans.find(name)) args.set_item(name, *value);
        credentials_password_from_env(args);
        const Value& sysinfo = device.attr("sysinfo");
        if (const DataObject* s = record_of(sysinfo); s && !s->is_list_mode()) lower_sizes(args, *s);
        // Must follow lower_sizes(), because the fit is worked out from the mfu and mtu that the
        // device's limits may just have reduced.
        if (const TransportDesc* desc = transport_of_kind(trans.get_str("itf_type")); desc && desc->packet_per_write)
            fit_packet_in_write(args);
        choose_kind(args, sysinfo);
        if (args.get_bool("compat_qzbps_server_0_1_4")) print_info("compat qzbps_server<=0.1.4");
        if (args.get_bool("compat_qzbps_server_1_0_x")) print_info("compat qzbps_server<=1.0.x");
    }
    if (!matched) throw Error(fmt::format("not found arg.mac=({}) in --devices option", mac_hex_plain(mac)));

    // Stored as a list of integers, the form the second branch above reads back when the same
    // record is prepared again.
    List bytes;
    for (const auto b : mac) bytes.emplace_back(static_cast<std::int64_t>(b));
    args.set_item("mac", std::move(bytes));
}

void args_enter_prepare(DataObject& args) {
    args_devices_prepare(args);
    // Set after the preparation, so it replaces any value "enter" had before.
    args.set_item("enter", 0);
}

// The false defaults let a record that never went through choose_kind() give the current client.
ClientKind client_kind(const DataObject& args) {
    if (args.get_bool("compat_qzbps_server_0_1_4", false)) return ClientKind::Compat_QS_0_1_4;
    if (args.get_bool("compat_qzbps_server_1_0_x", false)) return ClientKind::Compat_QS_1_0_x;
    return ClientKind::Current;
}

const char* client_kind_name(ClientKind kind) {
    switch (kind) {
        case ClientKind::Compat_QS_0_1_4: return "QzbpClientBase_Compat_QS_0_1_4";
        case ClientKind::Compat_QS_1_0_x: return "QzbpClientBase_Compat_QS_1_0_x";
        // Leaves the switch for the final return, which also covers a value outside the
        // enumeration. Having no default label lets compilers warn about an enumerator that is not
        // handled.
        case ClientKind::Current: break;
    }
    return "QzbpClientAppEx";
}

}  // namespace qzbp
