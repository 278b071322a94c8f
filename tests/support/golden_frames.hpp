#pragma once
// Golden frames: one request and one answer of every command family, written
// out byte by byte from the documented frame and payload layouts. They are
// never produced by the codec, so a codec fault that the client and the
// simulator share (both build and read frames with it) still shows.
//
// Requests carry sequence 42 (0x2A), answers 43 (0x2B); an answer repeats its
// request's SET bit and sets the role bit. Between "|" marks: transport
// header, kind header, each payload field, trailer (checksum, complement).
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "toolkit/bytes.hpp"

namespace qzbp::golden {

// Hex digits in pairs; blanks and "|" only separate.
inline Bytes golden_bytes(std::string_view text) {
    Bytes out;
    int high = -1;
    for (const char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == '|') continue;
        else throw std::invalid_argument("golden frame: not a digit of an upper-case hex pair");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("golden frame: odd number of hex digits");
    return out;
}

// The golden frame as sent with sequence `seq`: the sequence byte replaced,
// the checksum moved by the same amount, the complement after it.
inline Bytes with_sequence(Bytes frame, int seq) {
    const int delta = seq - frame[4];
    frame[4] = static_cast<std::uint8_t>(seq);
    frame[frame.size() - 2] = static_cast<std::uint8_t>(frame[frame.size() - 2] + delta);
    frame[frame.size() - 1] = static_cast<std::uint8_t>(255 - frame[frame.size() - 2]);
    return frame;
}

// System information. The worked example of the frame layout: SYSINFO (92) GET,
// empty payload, sequence 42; 70 01 is 92 * 4, role and SET bits clear.
inline const Bytes kSysinfoGet = golden_bytes("55 00 0A 00 2A 00 00 00 | FF FF 70 01 | F8 07");

// Its answer with a bare status: role bit set (72 01), sequence 43.
inline const Bytes kSysinfoStatusAnswer = golden_bytes("55 00 0E 00 2B 00 00 00 | FF FF 72 01 | 00 00 00 00 | FF 00");

// Its answer with data: status, then the JSON text and its zero byte.
inline const Bytes kSysinfoAnswer = golden_bytes(
    "55 00 1B 00 2B 00 00 00 | FF FF 72 01 | 00 00 00 00 | 7B 22 73 6E 22 3A 22 51 5A 31 22 7D 00 | 83 7C");

// Session: AUTH (10) SET, log in: code 0, keep-alive 30 s, password "admin".
inline const Bytes kLoginRequest =
    golden_bytes("55 00 18 00 2A 00 00 00 | FF FF 29 00 | 00 00 00 00 | 1E 00 00 00 | 61 64 6D 69 6E 00 | E5 1A");
inline const Bytes kLoginAnswer = golden_bytes("55 00 0E 00 2B 00 00 00 | FF FF 2B 00 | 00 00 00 00 | B7 48");

// Identity: SN (8) GET; the answer is status and text(64).
inline const Bytes kSnGet = golden_bytes("55 00 0A 00 2A 00 00 00 | FF FF 20 00 | A7 58");
inline const Bytes kSnAnswer = golden_bytes(
    "55 00 4E 00 2B 00 00 00 | FF FF 22 00 | 00 00 00 00 | 51 5A 53 49 4D 30 30 30 30 30 30 31 | "
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 | "
    "D3 2C");

// Identity: MACADDR (9) GET; the answer is status and 6 address bytes.
inline const Bytes kMacGet = golden_bytes("55 00 0A 00 2A 00 00 00 | FF FF 24 00 | AB 54");
inline const Bytes kMacAnswer =
    golden_bytes("55 00 14 00 2B 00 00 00 | FF FF 26 00 | 00 00 00 00 | 02 51 5A 00 00 01 | 66 99");

// Files: FILEOPS (20) SET, list: code 5, directory "/logs"; the answer is
// status, uint32 n, n bytes of listing ("type|size|name" lines).
inline const Bytes kListRequest =
    golden_bytes("55 00 14 00 2A 00 00 00 | FF FF 51 00 | 05 00 00 00 | 2F 6C 6F 67 73 00 | CB 34");
inline const Bytes kListAnswer = golden_bytes(
    "55 00 24 00 2B 00 00 00 | FF FF 53 00 | 00 00 00 00 | 12 00 00 00 | 66 7C 33 7C 61 2E 74 78 74 0A | "
    "64 7C 30 7C 6F 6C 64 0A | 66 99");

// Firmware: FIRMWARE (4) SET, one segment: total 4, offset 0, image id 3,
// dlen 4 (uint16), the data; the answer is status and the next offset.
inline const Bytes kFirmwareSegment = golden_bytes(
    "55 00 1A 00 2A 00 00 00 | FF FF 11 00 | 04 00 00 00 | 00 00 00 00 | 03 00 | 04 00 | 01 02 03 04 | BD 42");
inline const Bytes kFirmwareAnswer =
    golden_bytes("55 00 12 00 2B 00 00 00 | FF FF 13 00 | 00 00 00 00 | 04 00 00 00 | A7 58");

// Configuration: NETCONF (31) GET of interface "eth0"; the answer is status
// and a JSON text.
inline const Bytes kNetconfGet = golden_bytes("55 00 0F 00 2A 00 00 00 | FF FF 7C 00 | 65 74 68 30 00 | 79 86");
inline const Bytes kNetconfAnswer = golden_bytes(
    "55 00 2A 00 2B 00 00 00 | FF FF 7E 00 | 00 00 00 00 | "
    "7B 22 6E 61 6D 65 22 3A 22 65 74 68 30 22 2C 22 64 68 63 70 22 3A 74 72 75 65 7D 00 | FB 04");

// Diagnostics tables: CPULOAD (95) GET over 1000 ms (uint32); the answer
// given at once is status and a CSV text.
inline const Bytes kCpuloadGet = golden_bytes("55 00 0E 00 2A 00 00 00 | FF FF 7C 01 | E8 03 00 00 | F3 0C");
inline const Bytes kCpuloadAnswer = golden_bytes(
    "55 00 21 00 2B 00 00 00 | FF FF 7E 01 | 00 00 00 00 | "
    "74 61 73 6B 2C 6C 6F 61 64 0A 6D 61 69 6E 2C 31 32 0A 00 | E5 1A");

// Application log: APP_LOG_COLLECTOR (15000) SET, tag flags 0x0F and no
// filter; the answer is a bare status.
inline const Bytes kAppLogSet = golden_bytes("55 00 0E 00 2A 00 00 00 | FF FF 61 EA | 0F 00 00 00 | E5 1A");
inline const Bytes kAppLogAnswer = golden_bytes("55 00 0E 00 2B 00 00 00 | FF FF 63 EA | 00 00 00 00 | D9 26");

// An application-log event (kind 2, id 15000, length 8) carrying one tag:
// type 0x2001 (value type 2: uint32; tag type 1), length 4, value 0x12345678.
inline const Bytes kAppLogEvent =
    golden_bytes("55 02 12 00 00 00 00 00 | 98 3A 08 00 | 01 20 04 00 | 78 56 34 12 | 7C 83");

// Flow graph: ORV_FLOW_NODE (2048) GET of node "n1"; the answer given at
// once is status and one JSON piece: total, offset, length, the JSON.
inline const Bytes kNodeGet = golden_bytes("55 00 0D 00 2A 00 00 00 | FF FF 00 20 | 6E 31 00 | 49 B6");
inline const Bytes kNodeAnswer = golden_bytes(
    "55 00 23 00 2B 00 00 00 | FF FF 02 20 | 00 00 00 00 | 09 00 00 00 | 00 00 00 00 | 09 00 00 00 | "
    "7B 22 6E 31 22 3A 7B 7D 7D | E2 1D");

// Control: RESTART (2) SET without parameters (the single byte 00).
inline const Bytes kRestartRequest = golden_bytes("55 00 0B 00 2A 00 00 00 | FF FF 09 00 | 00 | 91 6E");
inline const Bytes kRestartAnswer = golden_bytes("55 00 0E 00 2B 00 00 00 | FF FF 0B 00 | 00 00 00 00 | 97 68");

// The login exchange in the Ovis tunnel: data packets (tags EE 4E AE, code 10)
// to and from the device 02 51 5A 00 00 01, the payload length (28, 18), then
// the frame as it stands.
inline Bytes golden_then(std::string_view head, const Bytes& frame) {
    Bytes b = golden_bytes(head);
    b.insert(b.end(), frame.begin(), frame.end());
    return b;
}
inline const Bytes kOvisLoginRequest = golden_then("EE 4E AE | 0A | 02 51 5A 00 00 01 | 1C 00", kLoginRequest);
inline const Bytes kOvisLoginAnswer = golden_then("EE 4E AE | 0A | 02 51 5A 00 00 01 | 12 00", kLoginAnswer);

}  // namespace qzbp::golden
