#pragma once
// Values that the device server and its clients must agree on and that no
// frame layout fixes. Both sides include this one header, so they cannot
// drift apart; where a deployment may change a value, it is only the default
// of a setting (the client's and the simulator's options).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qzbp {

// The fixed int32 argument of every RECOVER request; the device server checks
// it so that a stray frame cannot wipe a device ("RCVR" in ASCII).
inline constexpr std::int32_t RECOVER_ARG = 0x52564352;

// Filler that pads the serial number to the 16-byte inner key of a twice-AES
// firmware image; the device strips the inner layer with the same key.
inline constexpr char SN_AES_KEY_FILLER = '0';
inline constexpr std::size_t SN_AES_KEY_LEN = 16;

// That inner key: the serial number's UTF-8 bytes, cut to the first 16 and
// padded on the right with SN_AES_KEY_FILLER.
inline std::string sn_aes_key(std::string_view sn) {
    std::string key(sn.substr(0, std::min(sn.size(), SN_AES_KEY_LEN)));
    key.resize(SN_AES_KEY_LEN, SN_AES_KEY_FILLER);
    return key;
}

// Factory password of a device server: only the default of the password
// setting, never a built-in secret that cannot be changed.
inline constexpr std::string_view QZBP_DEFAULT_PASSWORD = "admin";

// Keep-alive, in seconds, that a login lasts without traffic when the login
// request asks for 0.
inline constexpr std::uint32_t QZBP_DEFAULT_KEEP_ALIVE_S = 30;

}  // namespace qzbp
