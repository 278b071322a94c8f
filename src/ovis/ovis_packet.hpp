#pragma once
// Ovis packets: the devices' small packet protocol under every device
// conversation. A packet is a 12-byte header (tags EE 4E AE, code, MAC,
// little-endian payload length) and the payload.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "toolkit/bytes.hpp"
#include "toolkit/struct_base.hpp"

namespace qzbp {

inline constexpr std::size_t OVIS_HEADER_LEN = 12;
inline constexpr std::array<std::uint8_t, 3> OVIS_TAGS{0xEE, 0x4E, 0xAE};

inline constexpr std::uint8_t OVIS_CODE_QUERY = 0;
inline constexpr std::uint8_t OVIS_CODE_REPORT_MAC = 1;
inline constexpr std::uint8_t OVIS_CODE_DATA = 10;
inline constexpr std::uint8_t OVIS_CODE_REPORT = 20;

inline constexpr std::size_t OVIS_REPORT_MAC_LEN = 72;
inline constexpr std::size_t OVIS_PAYLOAD_MAX = 0xFFFF;

using OvisMac = std::array<std::uint8_t, 6>;
inline constexpr OvisMac OVIS_MAC_ALL{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct OvisHeader {
    std::uint8_t code = 0;
    OvisMac mac{};
    std::uint16_t length = 0;
};

// The query packet (MAC FF x 6, no payload) or a data packet for `mac`.
// Other codes, and data longer than 65535 bytes, throw Error / ValueError.
Bytes ovis_packet_make(std::uint8_t code, const OvisMac& mac = OVIS_MAC_ALL, ByteView data = {});

// Any packet: the header for `code` and `mac`, then `payload`. The one
// builder of Ovis packets; throws ValueError for a payload above 65535 bytes.
Bytes ovis_packet_build(std::uint8_t code, const OvisMac& mac, ByteView payload);
// A device's report (OVIS_CODE_REPORT) from `mac`: the MAC again, then the
// service information text and a zero byte.
Bytes ovis_report_make(const OvisMac& mac, std::string_view service_info);

// Null unless `bytes` is exactly 12 bytes starting with the tags.
std::optional<OvisHeader> ovis_header_decode(ByteView bytes);

// The 72-byte report record of OVIS_CODE_REPORT_MAC: protocol (32 bytes
// of zero-padded text), mac1..mac6, name (34 bytes of zero-padded text).
struct OvisReportMacT : StructBase {
    OvisReportMacT();
};

}  // namespace qzbp
