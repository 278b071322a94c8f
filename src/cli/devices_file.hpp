#pragma once
// The devices file and its per-device directory: the persistent state of
// qzbpcmd. Discovery writes them; every device subcommand reads them to pick
// its device (--devices, --mac) and copy the way to reach it into the
// options.
//
//   {"devices": [{"device": {"sysinfo": {...}, "mac": "0a 22 33 44 55 ee", "ip": "..."},
//                 "trans": {"itf_repr": "UdpmItf(10.0.0.5)", "itf_type": "UdpmItf", ...}}]}
//
// Both hold broker and cloud credentials: they are written readable and
// writable by their owner only, and replaced atomically.
#include <filesystem>
#include <string>

#include "cli/path_types.hpp"
#include "toolkit/data_object.hpp"

namespace qzbp {

// The per-device directory: "devices" beside the devices file.
std::filesystem::path devices_dir_of(const std::filesystem::path& devices_file);

// {"devices": [...]}: the entries of the per-device files (in file-name
// order), then those entries of the devices file whose MAC text no
// per-device file holds. Every entry is checked: a JSON object with a
// "device" object whose "mac" is six hexadecimal pairs and a "trans" object.
// A file that cannot be read, is not JSON or holds a bad entry fails with
// QzbpCmdDevicesJsonError "{file}: {reason}"; nothing is ever written.
DataObject devices_get(const std::string& path);

// Writes {"devices": entries} with an indentation of 4 and sorted keys.
void devices_write(const std::filesystem::path& path, const List& entries);

// The converter of every --devices option that reads devices: the
// normalised path, accepted when the file or its per-device directory exists.
ArgConverter DevicesType();

// The preparation of every device subcommand: picks the entry of --mac (or
// the first), copies its transport members into the options, lowers mtu and
// mfu to the device's limits, sets compat_qzbps_server_0_1_4 /
// compat_qzbps_server_1_0_x from the server version, and replaces mac by the
// list of its six byte values.
void args_devices_prepare(DataObject& args);
// As args_devices_prepare, then enter = 0 (the enter subcommand enters
// protocol mode itself).
void args_enter_prepare(DataObject& args);

// The client kind the prepared options ask for.
enum class ClientKind { Current, Compat_QS_1_0_x, Compat_QS_0_1_4 };
ClientKind client_kind(const DataObject& args);
// "QzbpClientAppEx", "QzbpClientBase_Compat_QS_1_0_x", "QzbpClientBase_Compat_QS_0_1_4"
const char* client_kind_name(ClientKind kind);

}  // namespace qzbp
