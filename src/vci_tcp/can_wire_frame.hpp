// The 13-byte wire frame that carries one CAN frame over TCP in both
// directions: frame information, the identifier big-endian, eight data bytes.
#pragma once

#include "Varlo_TCP.h"

#include <cstdint>
#include <cstring>

namespace varlo {

inline constexpr std::size_t kWireFrameSize = 13;

inline void EncodeWireFrame(const VciCanFrame& frame, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(((frame.extended & 1u) << 7) | ((frame.remote & 1u) << 6) | (frame.dlc & 0x0Fu));
    out[1] = static_cast<std::uint8_t>(frame.id >> 24);
    out[2] = static_cast<std::uint8_t>(frame.id >> 16);
    out[3] = static_cast<std::uint8_t>(frame.id >> 8);
    out[4] = static_cast<std::uint8_t>(frame.id);
    std::memcpy(out + 5, frame.data, 8);
}

// `timestamp` in units of 0.1 ms; the other fields of a received record are zero.
inline VciCanFrame DecodeWireFrame(const std::uint8_t* in, std::uint32_t timestamp) {
    VciCanFrame frame{};
    frame.extended = static_cast<std::uint8_t>(in[0] >> 7);
    frame.remote = static_cast<std::uint8_t>((in[0] >> 6) & 1u);
    frame.dlc = static_cast<std::uint8_t>(in[0] & 0x0Fu);
    frame.id = (std::uint32_t{in[1]} << 24) | (std::uint32_t{in[2]} << 16) | (std::uint32_t{in[3]} << 8) |
               std::uint32_t{in[4]};
    std::memcpy(frame.data, in + 5, 8);
    frame.timestamp_valid = 1;
    frame.timestamp = timestamp;
    return frame;
}

}  // namespace varlo
