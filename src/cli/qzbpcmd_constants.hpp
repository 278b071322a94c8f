#pragma once
// Program-wide constants of qzbpcmd, shared by the runner and the subcommands.
#include <array>
#include <string_view>

#include "discovery/device_entry.hpp"
#include "toolkit/release_version.hpp"

namespace qzbp {

inline constexpr std::string_view QZBPCMD_VERSION = QZBP_RELEASE_VERSION;
// Device-server version this program is built against; older servers get a warning.
inline constexpr std::string_view BIND_QZBPS_SERVER = "1.2.0";

// Subcommand flag bit: log in automatically when --login is given.
inline constexpr int CMD_FLAGS_LOGIN = 1;

// Transport names, in the order of the transport table (discovery/device_entry.hpp):
// choices of --interface_preferred and of the discover filter.
inline constexpr auto TRANS_INTERFACE = TRANSPORT_NAMES;

// Table styles of the table-printing subcommands.
inline constexpr std::array<std::string_view, 6> TABLEFMT = {"simple", "rst", "grid", "fancy_grid", "pipe", "psql"};

// Passwords from the environment: each is used only where neither the
// command line nor the configuration file gives the value (the process list
// shows every option to every local user; the environment is private).
inline constexpr const char* ENV_LOGIN = "QZBP_LOGIN";                  // --login
inline constexpr const char* ENV_NEW_PASSWORD = "QZBP_NEW_PASSWORD";    // --new_password
inline constexpr const char* ENV_MQTT_PASSWORD = "QZBP_MQTT_PASSWORD";  // password part of mqtt_user
inline constexpr const char* ENV_TESK_PASSWORD = "QZBP_TESK_PASSWORD";  // password part of tesk_user

// Firmware image identifiers.
inline constexpr int FIRMWARE_ID_AES = 0;
inline constexpr int FIRMWARE_ID_BIN = 1;
inline constexpr int FIRMWARE_ID_ZIP = 2;
inline constexpr int FIRMWARE_ID_ZIP_AES = 3;
inline constexpr int FIRMWARE_ID_TEST = 99;

}  // namespace qzbp
