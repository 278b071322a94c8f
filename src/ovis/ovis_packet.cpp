/*
 * Builds and decodes the Ovis packets whose layout the header gives. The query, data and report
 * builders all end in ovis_packet_build, so the size limit and the header bytes are settled in one
 * place. ovis_header_decode reads the same offsets back and leaves the payload to its caller.
 */
#include "ovis/ovis_packet.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "toolkit/errors.hpp"

namespace qzbp {

Bytes ovis_packet_build(std::uint8_t code, const OvisMac& mac, ByteView payload) {
    if (payload.size() > OVIS_PAYLOAD_MAX)
        throw ValueError(
            fmt::format("ovis_packet_make: payload of {} bytes exceeds {}", payload.size(), OVIS_PAYLOAD_MAX));
    Bytes out;
    out.reserve(OVIS_HEADER_LEN + payload.size());
    out.insert(out.end(), OVIS_TAGS.begin(), OVIS_TAGS.end());
    out.push_back(code);
    out.insert(out.end(), mac.begin(), mac.end());
    // The length goes low byte first: 300 bytes (0x012C) are written as 2C 01.
    out.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes ovis_packet_make(std::uint8_t code, const OvisMac& mac, ByteView data) {
    if (code != OVIS_CODE_QUERY && code != OVIS_CODE_DATA)
        throw Error(fmt::format("ovis_packet_make: unsupported code {}", code));
    // A query drops the caller's `mac` and `data` without an error.
    if (code == OVIS_CODE_QUERY) return ovis_packet_build(code, OVIS_MAC_ALL, {});
    return ovis_packet_build(code, mac, data);
}

Bytes ovis_report_make(const OvisMac& mac, std::string_view service_info) {
    Bytes payload;
    payload.reserve(mac.size() + service_info.size() + 1);
    payload.insert(payload.end(), mac.begin(), mac.end());
    payload.insert(payload.end(), service_info.begin(), service_info.end());
    payload.push_back(0);
    return ovis_packet_build(OVIS_CODE_REPORT, mac, payload);
}

std::optional<OvisHeader> ovis_header_decode(ByteView bytes) {
    // The size test comes first, so the tag comparison and the indexes below stay inside `bytes`.
    if (bytes.size() != OVIS_HEADER_LEN || !std::equal(OVIS_TAGS.begin(), OVIS_TAGS.end(), bytes.begin()))
        return std::nullopt;
    OvisHeader h;
    h.code = bytes[3];
    std::copy_n(bytes.begin() + 4, 6, h.mac.begin());
    h.length = static_cast<std::uint16_t>(bytes[10] | (bytes[11] << 8));
    return h;
}

// The format's 32 + 6 + 34 bytes add up to OVIS_REPORT_MAC_LEN, 72.
OvisReportMacT::OvisReportMacT()
    : StructBase("OVIS_CODE_REPORT_MAC", "<32s B B B B B B 34s",
                 {"protocol", "mac1", "mac2", "mac3", "mac4", "mac5", "mac6", "name"}) {}

}  // namespace qzbp
