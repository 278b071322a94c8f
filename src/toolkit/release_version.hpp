#pragma once
// The release number of the tools that ship together: qzbpcmd and the
// simulated device print it for --version.
#include <string_view>

namespace qzbp {

inline constexpr std::string_view QZBP_RELEASE_VERSION = "9.1.1";

}  // namespace qzbp
