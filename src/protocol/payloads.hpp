#pragma once
// Payload records of the device protocol: the fixed answer layouts, the
// request records with a pack(), the event payloads and the application-log
// tag list. Payloads that the client assembles field by field (WBuffer) are
// not records; their codes live here as constants.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/shared_constants.hpp"  // RECOVER_ARG lives with the other shared values
#include "protocol/struct_base.hpp"
#include "toolkit/bytes.hpp"

namespace qzbp {

// File operations (command FILEOPS) and open modes.
inline constexpr std::int32_t FOPS_OPEN = 0;
inline constexpr std::int32_t FOPS_CLOSE = 1;
inline constexpr std::int32_t FOPS_WRITE = 2;
inline constexpr std::int32_t FOPS_READ = 3;
inline constexpr std::int32_t FOPS_DELETE = 4;
inline constexpr std::int32_t FOPS_LIST = 5;
inline constexpr std::int32_t FOPS_SEEK = 6;
inline constexpr std::int32_t FOPS_DELETE_DIR = 7;
inline constexpr std::int32_t FMOD_READ = 0;
inline constexpr std::int32_t FMOD_WRITE = 1;

// AUTH operation codes.
inline constexpr std::uint32_t AUTH_LOGIN = 0;
inline constexpr std::uint32_t AUTH_LOGOUT = 1;
inline constexpr std::uint32_t AUTH_CHANGE_PASSWORD = 2;
inline constexpr std::uint32_t AUTH_QUERY = 3;
inline constexpr std::uint32_t AUTH_KEEPALIVE = 4;

// Width of the fixed text fields.
inline constexpr std::size_t SN_TEXT_LEN = 64;
inline constexpr std::size_t NODE_TARGET_LEN = 32;

// FILEOPS read and write answers ("len_a").
class struct_int32_a : public struct_record<struct_int32_a> {
public:
    struct_int32_a();
};

// SN GET answer ("sn_a"): status, data text(64).
class struct_sn_get_a : public struct_record<struct_sn_get_a> {
public:
    struct_sn_get_a();
};

// MACADDR GET answer ("mac_a"): status, addr 6 bytes.
class struct_mac_get_a : public struct_record<struct_mac_get_a> {
public:
    struct_mac_get_a();
};

// LIST_CMD GET answer ("list_cmd_a"): status, size, `size` uint16 codes.
class struct_list_cmd_get_a : public struct_base {
public:
    explicit struct_list_cmd_get_a(std::size_t count = 0);
    // Reads status and size, then exactly 8 + 2 * size bytes; bytes beyond
    // are ignored, fewer fail with the size error.
    struct_list_cmd_get_a unpack(ByteView data) const;
    std::vector<std::uint64_t> codes() const { return get_list("codes"); }
};

// Node GET answer of servers up to 0.1.4 ("node_a"): status uint32, json n bytes.
class struct_node_get_a : public struct_record<struct_node_get_a> {
public:
    // `n` is the answer frame size minus QZ_RESPOND_ACK_LEN; below 0 counts as 0.
    explicit struct_node_get_a(long n = 0);
};

// One segment of an upload as the device reads it; `data` views the payload.
struct SegmentRequest {
    std::uint32_t total = 0;
    std::uint32_t offset = 0;
    std::uint16_t id = 0;  // firmware segments only
    ByteView data;
};

// FIRMWARE and DOWNLOAD_ORV_FLOW_GRAPH segments ("firmware").
// As a record: the answer (status, offset).
class struct_firmware : public struct_record<struct_firmware> {
public:
    struct_firmware();
    // total, offset, id, dlen, data. `dlen` must equal data's size (ValueError)
    // and fit 16 bits (RangeError).
    static Bytes pack(long id, long total, long offset, long dlen, ByteView data);
    // The request that pack() builds, read back; a payload whose size is not
    // the head plus `dlen` fails with the record-size error.
    static SegmentRequest unpack_request(ByteView payload);
};

// FIRMWARE_KEY and CHIP_KEY segments; the record name is the command's name.
// As a record: the answer (status, offset).
class struct_data_seg : public struct_record<struct_data_seg> {
public:
    explicit struct_data_seg(std::string name = "data_seg");
    // total, offset, dlen (uint32), data.
    Bytes pack(long total, long offset, long dlen, ByteView data) const;
    // The request that pack() builds, read back (size error as above).
    SegmentRequest unpack_request(ByteView payload) const;
};

// One flow-graph JSON piece as the device reads it; `json` views the payload.
struct JsonPieceRequest {
    std::uint32_t total = 0;
    std::uint32_t offset = 0;
    ByteView json;
};

// A flow-graph JSON piece sent to the device ("resq_orv_flow_json_frame").
class struct_req_orv_flow_json_frame : public struct_record<struct_req_orv_flow_json_frame> {
public:
    explicit struct_req_orv_flow_json_frame(std::size_t json_len = 0);
    // total, offset, length = size of json, json.
    static Bytes pack(long total, long offset, ByteView json);
    // The request that pack() builds, read back; a payload whose size is not
    // the head plus `length` fails with the record-size error.
    static JsonPieceRequest unpack_request(ByteView payload);
};

// A flow-graph JSON piece from the device: status, total, offset, length,
// json of n - 16 bytes, n the payload size.
class struct_resq_orv_flow_json_frame : public struct_record<struct_resq_orv_flow_json_frame> {
public:
    explicit struct_resq_orv_flow_json_frame(long n = 16);
};

// Outcome of a flow-graph node set: status uint32, json of n - 4 bytes.
class struct_resp_set_orv_flow_json : public struct_record<struct_resp_set_orv_flow_json> {
public:
    explicit struct_resp_set_orv_flow_json(long n = 4);
};

// Node GET request of servers up to 0.1.4 ("node_q"): target text(32).
class struct_node_get_q : public struct_record<struct_node_get_q> {
public:
    struct_node_get_q();
    static Bytes pack(ByteView target);
    // The target text up to its first zero byte; a payload of another size
    // fails with the record-size error.
    static std::string unpack_target(ByteView payload);
};

// Node SET request of servers up to 0.1.4 ("node_q"): target text(32), then
// the JSON in a zero-filled field of L = s + (4 - s % 4) + 1 bytes.
class struct_node_set_q : public struct_record<struct_node_set_q> {
public:
    explicit struct_node_set_q(std::size_t json_field_len = 0);
    static std::size_t json_field_len(std::size_t json_size) noexcept { return json_size + (4 - json_size % 4) + 1; }
    // Throws ValueError for an empty JSON.
    static Bytes pack(ByteView target, ByteView json);
    // Target and JSON texts, each up to its first zero byte; a payload
    // without a JSON field fails with the record-size error.
    struct Request {
        std::string target;
        std::string json;
    };
    static Request unpack_request(ByteView payload);
};

// STREAM_CONNECTED event payload ("stream_connected"), 144 bytes.
class struct_event_stream_connected : public struct_record<struct_event_stream_connected> {
public:
    struct_event_stream_connected();
};

// STREAM_DISCONNECTED event payload ("stream_disconnected"), 3 bytes.
class struct_event_stream_disconnected : public struct_record<struct_event_stream_disconnected> {
public:
    struct_event_stream_disconnected();
};

// One application-log tag. The value is a number (value types 0 to 3), raw
// bytes (4, and 5 when the text is not UTF-8), text (5), or nothing (value
// types above 5).
using AppLogValue = std::variant<std::monostate, std::uint64_t, Bytes, std::string>;

struct AppLogTag {
    std::uint16_t type = 0;
    std::uint16_t length = 0;
    int value_type = 0;  // type >> 12
    int tag_type = 0;    // type & 0x0FFF
    AppLogValue value;
};

// APP_LOG_COLLECTOR event payload ("app_log"): a list of tags.
//
// Tags with a value type above 5 are skipped over by their `length` (their
// layout is unknown, but `length` still tells where the next tag starts). A
// tag cut short by the end of the payload ends the list; the tags before it
// are kept and `truncated` is set.
class struct_event_app_log {
public:
    static constexpr std::string_view NAME = "app_log";
    std::vector<AppLogTag> tags;
    bool truncated = false;

    static struct_event_app_log unpack(ByteView data);
    std::string str() const;
};

std::string to_text(const struct_event_app_log& log);

}  // namespace qzbp
