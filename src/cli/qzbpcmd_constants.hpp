#pragma once
// Program-wide constants of qzbpcmd, shared by the runner and the subcommands.
#include <array>
#include <string_view>

#include "toolkit/release_version.hpp"

namespace qzbp {

inline constexpr std::string_view QZBPCMD_VERSION = QZBP_RELEASE_VERSION;
// Device-server version this program is built against; older servers get a warning.
inline constexpr std::string_view BIND_QZBPS_SERVER = "1.2.0";

// Subcommand flag bit: log in automatically when --login is given.
inline constexpr int CMD_FLAGS_LOGIN = 1;

// Transport names, in this order: choices of --interface_preferred and of the discover filter.
inline constexpr std::array<std::string_view, 5> TRANS_INTERFACE = {"udpm", "com", "mqtt", "ble", "tesk"};

// Table styles of the table-printing subcommands.
inline constexpr std::array<std::string_view, 6> TABLEFMT = {"simple", "rst", "grid",
                                                             "fancy_grid", "pipe", "psql"};

// Firmware image identifiers.
inline constexpr int FIRMWARE_ID_AES = 0;
inline constexpr int FIRMWARE_ID_BIN = 1;
inline constexpr int FIRMWARE_ID_ZIP = 2;
inline constexpr int FIRMWARE_ID_ZIP_AES = 3;
inline constexpr int FIRMWARE_ID_TEST = 99;

}  // namespace qzbp
