#pragma once
// The protocol's vocabulary: commands, events and status values, and the
// status decoding that every client operation shares.
#include <array>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/frame_codec.hpp"
#include "toolkit/bytes.hpp"

namespace qzbp {

inline constexpr std::string_view DEVICE_CHARSET = "utf-8";
// Protocol-mode handshake of older device servers, in seconds.
inline constexpr double HANDSHAKE_TIMEOUT = 0.5;
inline constexpr double HANDSHAKE_WAIT = 0.01;
// The handshake's bytes: the client's sync and the device's reply.
inline constexpr std::string_view HANDSHAKE_SYNC = "+++AT";
inline constexpr std::string_view HANDSHAKE_REPLY = "AT+OK\r\n";

struct CmdEntry {
    std::string_view name;
    int id;
};

struct EventEntry {
    std::string_view name;
    int id;
};

struct ResultEntry {
    std::string_view name;
    std::string_view text;
    std::int32_t value;
};

inline constexpr std::array<CmdEntry, 45> CMD_LST{{
    {"EXIT", 1},
    {"RESTART", 2},
    {"TEST", 3},
    {"FIRMWARE", 4},
    {"RECOVER", 5},
    {"FIRMWARE_KEY", 6},
    {"CHIP_KEY", 7},
    {"SN", 8},
    {"MACADDR", 9},
    {"AUTH", 10},
    {"LIST_CMD", 11},
    {"TIME", 12},
    {"CALL", 13},
    {"FILEOPS", 20},
    {"NETIF_NAME", 30},
    {"NETCONF", 31},
    {"IOTCONF", 32},
    {"FIRMWARE_CLEAR", 70},
    {"DEBUG", 80},
    {"APPDATA", 90},
    {"APPDATAS", 91},
    {"SYSINFO", 92},
    {"STACK", 93},
    {"HEAP", 94},
    {"CPULOAD", 95},
    {"SYSSTAT", 96},
    {"ORV_FLOW_NODE", 2048},
    {"ORV_FLOW_NODE_DESC", 2049},
    {"CLEAR_ORV_FLOW_NODE_REPO", 2050},
    {"ORV_FLOW_NODE_REPO", 2051},
    {"ORV_FLOW_NODE_EX", 2055},
    {"ORV_FLOW_GRAPH_INFO", 2060},
    {"LOAD_ORV_FLOW_GRAPH", 2061},
    {"RELOAD_ORV_FLOW_GRAPH", 2062},
    {"DOWNLOAD_ORV_FLOW_GRAPH", 2063},
    {"DELETE_ORV_FLOW_GRAPH", 2064},
    {"ORV_FLOW_SYS_INFO", 2071},
    {"ORV_FLOW_RUN_INFO", 2072},
    {"QUERY_ORV_FLOW_STREAM", 2075},
    {"MQTT", 2148},
    {"TCP_SERVER", 2149},
    {"SERIAL", 2150},
    {"TCPUDP_CLIENT", 2151},
    {"APP_LOG_COLLECTOR", 15000},
    {"", 9999},
}};

inline constexpr std::array<EventEntry, 17> EVENT_LST{{
    {"ACK", 0},
    {"FIRMWARE_UPGRADE", 2},
    {"TEST", 3},
    {"FILEOPS", 20},
    {"CPULOAD", 95},
    {"STREAM_CONNECTED", 3072},
    {"STREAM_DISCONNECTED", 3073},
    {"SET_ORV_FLOW_NODE", 3074},
    {"GET_ORV_FLOW_NODE", 3075},
    {"GET_ORV_FLOW_NODE_DESC", 3076},
    {"GET_ORV_FLOW_RUN_INFO", 3077},
    {"GET_ORV_FLOW_SYS_INFO", 3078},
    {"GET_ORV_FLOW_GRAPH_INFO", 3079},
    {"LOAD_ORV_FLOW_GRAPH", 3080},
    {"RELOAD_ORV_FLOW_GRAPH", 3081},
    {"UPGRADE_ORV_FLOW_GRAPH", 3082},
    {"APP_LOG_COLLECTOR", 15000},
}};

inline constexpr std::array<ResultEntry, 39> RESULT_LIST{{
    {"OK", "成功", 0},
    {"WAIT_RUN", "等待运行", 1},
    {"RUNNING", "正在运行", 2},
    {"END_RUN", "结束运行", 3},
    {"IDLE", "空闲中", 10},
    {"EXEC", "执行中", 11},
    {"FAILED", "失败", -1},
    {"NO_AUTH", "未登录", -2},
    {"PSW", "登录密码错误", -3},
    {"AUTH_EXPIRED", "登录超时，请重新登录", -5},
    {"WAIT_ACK", "等待事件上报结果", -4},
    {"AUTH_EXISTS", "该设备已被其他用户登录", -6},
    {"EXIST", "重复操作或者目标内容已存在", -17},
    {"INVAL", "参数错误", -22},
    {"NOTSUP", "命令不支持", -35},
    {"NODIR", "目录不存在", -36},
    {"NOREG", "文件不存在", -37},
    {"NOT_FOUND", "目标不存在", -38},
    {"LONG", "请求包超出最大包长度", -39},
    {"NOMEM", "内存不足", -50},
    {"QZBP_STATUS_OFFSET", "分包的偏移异常", -60},
    {"QZBP_STATUS_TIMEOUT", "处理超时", -61},
    {"CMD_NOT_SET", "不支持命令 SET", -70},
    {"CMD_NOT_GET", "不支持命令 GET", -71},
    {"PROCESSING", "服务器繁忙", -115},
    {"ZIP", "解压失败", -200},
    {"NOT_ZIP", "非 ZIP 包", -201},
    {"NO_FIRMWARE", "固件不存在", -210},
    {"FIRMWARE_INVAL", "固件存在，但无效", -211},
    {"NO_RES", "资源不存在", -220},
    {"RES_INVAL", "资源存在，但无效", -221},
    {"PROGRAM_NOT_RUN", "程序运行异常", -250},
    {"PATH_LIMIT", "文件路径无访问权限", -300},
    {"FILE_NOT_OPEN", "文件未打开或打开失败", -303},
    {"FILE_REOPEN", "文件重复打开", -304},
    {"FILE_CLOSE", "文件关闭失败", -305},
    {"FILE_SEEK", "文件seek失败", -306},
    {"DIR_CREATE", "目录创建失败", -307},
    {"PATH_INVAL", "路径无效", -308},
}};

// The value of the status named `name`; a name missing from RESULT_LIST
// does not compile.
consteval std::int32_t result_value(std::string_view name) {
    for (const auto& e : RESULT_LIST)
        if (e.name == name) return e.value;
    throw "unknown status name";
}

// Every status by name, taken from the table.
inline constexpr std::int32_t QZBP_STATUS_OK = result_value("OK");
inline constexpr std::int32_t QZBP_STATUS_WAIT_RUN = result_value("WAIT_RUN");
inline constexpr std::int32_t QZBP_STATUS_RUNNING = result_value("RUNNING");
inline constexpr std::int32_t QZBP_STATUS_END_RUN = result_value("END_RUN");
inline constexpr std::int32_t QZBP_STATUS_IDLE = result_value("IDLE");
inline constexpr std::int32_t QZBP_STATUS_EXEC = result_value("EXEC");
inline constexpr std::int32_t QZBP_STATUS_FAILED = result_value("FAILED");
inline constexpr std::int32_t QZBP_STATUS_NO_AUTH = result_value("NO_AUTH");
inline constexpr std::int32_t QZBP_STATUS_PSW = result_value("PSW");
inline constexpr std::int32_t QZBP_STATUS_AUTH_EXPIRED = result_value("AUTH_EXPIRED");
inline constexpr std::int32_t QZBP_STATUS_WAIT_ACK = result_value("WAIT_ACK");
inline constexpr std::int32_t QZBP_STATUS_AUTH_EXISTS = result_value("AUTH_EXISTS");
inline constexpr std::int32_t QZBP_STATUS_EXIST = result_value("EXIST");
inline constexpr std::int32_t QZBP_STATUS_INVAL = result_value("INVAL");
inline constexpr std::int32_t QZBP_STATUS_NOTSUP = result_value("NOTSUP");
inline constexpr std::int32_t QZBP_STATUS_NODIR = result_value("NODIR");
inline constexpr std::int32_t QZBP_STATUS_NOREG = result_value("NOREG");
inline constexpr std::int32_t QZBP_STATUS_NOT_FOUND = result_value("NOT_FOUND");
inline constexpr std::int32_t QZBP_STATUS_LONG = result_value("LONG");
inline constexpr std::int32_t QZBP_STATUS_NOMEM = result_value("NOMEM");
inline constexpr std::int32_t QZBP_STATUS_OFFSET = result_value("QZBP_STATUS_OFFSET");
inline constexpr std::int32_t QZBP_STATUS_TIMEOUT = result_value("QZBP_STATUS_TIMEOUT");
inline constexpr std::int32_t QZBP_STATUS_CMD_NOT_SET = result_value("CMD_NOT_SET");
inline constexpr std::int32_t QZBP_STATUS_CMD_NOT_GET = result_value("CMD_NOT_GET");
inline constexpr std::int32_t QZBP_STATUS_PROCESSING = result_value("PROCESSING");
inline constexpr std::int32_t QZBP_STATUS_ZIP = result_value("ZIP");
inline constexpr std::int32_t QZBP_STATUS_NOT_ZIP = result_value("NOT_ZIP");
inline constexpr std::int32_t QZBP_STATUS_NO_FIRMWARE = result_value("NO_FIRMWARE");
inline constexpr std::int32_t QZBP_STATUS_FIRMWARE_INVAL = result_value("FIRMWARE_INVAL");
inline constexpr std::int32_t QZBP_STATUS_NO_RES = result_value("NO_RES");
inline constexpr std::int32_t QZBP_STATUS_RES_INVAL = result_value("RES_INVAL");
inline constexpr std::int32_t QZBP_STATUS_PROGRAM_NOT_RUN = result_value("PROGRAM_NOT_RUN");
inline constexpr std::int32_t QZBP_STATUS_PATH_LIMIT = result_value("PATH_LIMIT");
inline constexpr std::int32_t QZBP_STATUS_FILE_NOT_OPEN = result_value("FILE_NOT_OPEN");
inline constexpr std::int32_t QZBP_STATUS_FILE_REOPEN = result_value("FILE_REOPEN");
inline constexpr std::int32_t QZBP_STATUS_FILE_CLOSE = result_value("FILE_CLOSE");
inline constexpr std::int32_t QZBP_STATUS_FILE_SEEK = result_value("FILE_SEEK");
inline constexpr std::int32_t QZBP_STATUS_DIR_CREATE = result_value("DIR_CREATE");
inline constexpr std::int32_t QZBP_STATUS_PATH_INVAL = result_value("PATH_INVAL");

// The id of the command or event named `name`; a name missing from its
// table does not compile.
consteval int qz_cmd_id(std::string_view name) {
    for (const auto& e : CMD_LST)
        if (e.name == name) return e.id;
    throw "unknown command name";
}
consteval int qz_event_id(std::string_view name) {
    for (const auto& e : EVENT_LST)
        if (e.name == name) return e.id;
    throw "unknown event name";
}

// clang 14 crashes generating code for some calls of a consteval
// constructor (the fuzz preset builds with it): there the names are taken
// unchecked, and the g++ builds keep the check.
#if defined(__clang__) && __clang_major__ < 15
#define QZBP_NAME_CHECK constexpr
#define QZBP_NAME_CHECK_SKIPPED 1
#else
#define QZBP_NAME_CHECK consteval
#define QZBP_NAME_CHECK_SKIPPED 0
#endif

// A name of one of the tables above (CMD_LST or EVENT_LST), for the
// client's request and event calls. A string literal converts at compile
// time, and a name missing from the table does not compile:
//   request("CPULOAD", arg);
// A name that comes from the user or a file is taken at run time with the
// explicit constructor; the engine reports it when the table lacks it:
//   request(CmdName(text), arg);
// The name is viewed, not copied: the text must outlive the call.
template <typename Table>
class TableName {
public:
    template <std::size_t N>
    QZBP_NAME_CHECK TableName(const char (&name)[N]) : text_(name, N - 1) {
#if !QZBP_NAME_CHECK_SKIPPED
        Table::check(text_);
#endif
    }
    constexpr explicit TableName(std::string_view name) noexcept : text_(name) {}
    constexpr std::string_view text() const noexcept { return text_; }
    constexpr operator std::string_view() const noexcept { return text_; }

private:
    std::string_view text_;
};

struct CmdTable {
    static consteval void check(std::string_view name) { (void)qz_cmd_id(name); }
};
struct EvtTable {
    static consteval void check(std::string_view name) { (void)qz_event_id(name); }
};
using CmdName = TableName<CmdTable>;
using EvtName = TableName<EvtTable>;

// The last non-zero status a device reported; -1 at program start and never
// reset. The program exits with it when a subcommand fails.
extern std::atomic<int> last_error_status;

// The non-zero statuses the status decoding reported on the calling thread:
// how many, and the last. A client compares them before and after an
// operation to tell whether it failed on a device status.
struct StatusReports {
    std::uint64_t count = 0;
    std::int32_t last = 0;
};
StatusReports status_reports_of_this_thread() noexcept;

// Lookups compare exactly and scan in table order.
std::optional<CmdEntry> qz_cmd_find_by_name(std::string_view name) noexcept;
std::optional<CmdEntry> qz_cmd_find_by_val(long val) noexcept;
std::optional<EventEntry> qz_event_find_by_name(std::string_view name) noexcept;
std::optional<EventEntry> qz_event_find_by_val(long val) noexcept;
std::optional<ResultEntry> result_get(long val) noexcept;
std::optional<std::int32_t> result_val_get(std::string_view name) noexcept;

// Reads the status record from the first 4 bytes of an answer or event
// payload (fewer bytes: the record-size error). A non-zero status is recorded
// in last_error_status and reported at critical level with the error tag,
// except WAIT_ACK when `allow_wait_ack` is set.
struct_event_ack status_get(ByteView payload, bool allow_wait_ack = false);

}  // namespace qzbp
