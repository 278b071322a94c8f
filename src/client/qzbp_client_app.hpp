#pragma once
// QzbpClientApp: the program's view of one device. It wraps the request
// engine around a stream, keeps the login state and offers one operation per
// device function.
//
// Every public request operation (req_...) runs inside a failure guard: a
// failure raised inside it (lost answer, missing event, malformed answer,
// local file error) is reported at error level with the operation's name and
// the operation gives false or an empty result. A user interrupt is never
// absorbed. Device statuses other than 0 are reported and recorded in
// last_error_status by the status decoding. Why the last guarded operation
// failed is kept as last_failure() (client_guard.hpp).
//
//   MemoryIostream s;  DataObject opts;
//   QzbpClientApp client(s, &opts);
//   if (client.req_login("secret", 30)) { auto sn = client.req_get_sn(); }
//   client.destroy();
//
// One thread uses a client at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/answer_decoders.hpp"
#include "client/client_guard.hpp"
#include "client/log_queue.hpp"
#include "client/remote_listing.hpp"
#include "protocol/code_tables.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/payloads.hpp"
#include "protocol/request_engine.hpp"
#include "toolkit/data_object.hpp"
#include "toolkit/print.hpp"
#include "toolkit/progress.hpp"
#include "transport/iostream.hpp"

namespace qzbp {

// Options read by the client, with their defaults.
inline constexpr std::int64_t DEFAULT_KEEP_ALIVE_S = 30;
inline constexpr std::int64_t DEFAULT_KEEP_ALIVE_INTERVAL_S = 27;
inline constexpr std::size_t DEFAULT_LOG_QUEUE_MAX = 1024;
// Segment length of the client's transfer operations when the caller gives none.
inline constexpr long CLIENT_DEFAULT_SEG_LEN = 128;
// _event_recv: -1 waits without practical limit.
inline constexpr long long EVENT_WAIT_FOREVER_MS = 4294967295LL;
// Largest JSON text the client puts together from event pieces, and the most
// pieces it takes for one text: a device cannot grow the client's memory
// without limit.
inline constexpr std::size_t MAX_JSON_COLLECT_BYTES = 16u << 20;
inline constexpr std::size_t MAX_JSON_COLLECT_PIECES = 1u << 16;

// An application-log event: the frame and its tags; both absent when no
// event came in time.
struct AppLogEvent {
    std::optional<Bytes> frame;
    std::optional<struct_event_app_log> tags;
};

class QzbpClientApp {
public:
    // `args` and `pbar` may be null (the client then keeps an empty options
    // record of its own). Nothing is sent.
    explicit QzbpClientApp(Iostream& ios, DataObject* args = nullptr, ProgressDisplay* pbar = nullptr,
                           std::size_t log_queue_max = DEFAULT_LOG_QUEUE_MAX);
    virtual ~QzbpClientApp();
    QzbpClientApp(const QzbpClientApp&) = delete;
    QzbpClientApp& operator=(const QzbpClientApp&) = delete;

    // The options the client reads (retry, ack_timeout_ms, keep_alive, ...).
    DataObject& args() noexcept { return args_; }
    const DataObject& args() const noexcept { return args_; }
    // The request engine over the stream.
    qzbp::comm& comm() noexcept { return comm_; }
    const qzbp::comm& comm() const noexcept { return comm_; }
    // The progress display of transfers, or null.
    ProgressDisplay* pbar() const noexcept { return pbar_; }
    // Whether the device took the last login (AUTH answers keep it current).
    bool is_login() const noexcept { return is_login_; }
    // Application-log frames that came while another event was awaited.
    LogQueue& log_queue() noexcept { return log_queue_; }
    // Why the last guarded operation (req_..., exit_proto, ...) failed; kind
    // none after one that succeeded.
    const ClientFailure& last_failure() const noexcept { return last_failure_; }

    // Keep-alive cadence: when logged in and nothing was sent for
    // keep_alive_interval seconds, one keep-alive. `now_ms` defaults to the
    // clock (tests pass a time).
    void run_step(std::optional<double> now_ms = std::nullopt);
    // Logs out when logged in; sends nothing otherwise.
    virtual void destroy();

    // ---- common request machinery (not guarded) ----

    // Sends `cmd_name` and decodes the status; a non-zero status gives the
    // status record. Otherwise the payload is unpacked with `pack`: exactly
    // pack.size() bytes from offset 12, or (use_pack_size false) everything
    // from offset 12 to the end of the frame, for records that cut their own
    // input. The record is printed at info level.
    template <typename Record>
    struct_base _req_cmd(CmdName cmd_name, ByteView arg, const Record& pack, bool isset = true,
                         bool use_pack_size = true);
    // Sends `cmd_name`; with wait_event_ms > 0 a WAIT_ACK answer is followed
    // by the event of the same name, whose status counts instead. A non-zero
    // status gives a record holding only `status`; otherwise the payload
    // (trailer excluded) goes through `on_unpack`, printed unless print_en is false.
    DataObject _req_cmd_ex(CmdName cmd_name, ByteView arg, const AnswerDecoder& on_unpack, bool isset = true,
                           long long wait_event_ms = 0, bool print_en = true);
    // The next event frame named `evt_name`, or absent after `timeout_ms`
    // (-1: without practical limit; 0: absent at once). Application-log
    // events that come meanwhile are queued in log_queue; others are dropped
    // with a warning. Throws KeyError for a run-time name missing from the
    // event table.
    std::optional<Bytes> _event_recv(EvtName evt_name, long long timeout_ms);

    // ---- login (command AUTH) ----

    // keep_alive_s absent: the option keep_alive.
    virtual bool req_login(const std::string& password, std::optional<std::int64_t> keep_alive_s = std::nullopt);
    bool req_is_login();
    // The status; -1 after a failure. Sets is_login on 0 and NO_AUTH.
    virtual int req_keep_alive(std::optional<std::int64_t> keep_alive_s = std::nullopt);
    bool req_logout();
    virtual bool req_change_password(const std::string& password);

    // ---- application log ----

    bool req_set_app_log(std::uint32_t tag_flags, const std::optional<std::string>& filter = std::nullopt);
    // Absent after a failure; an AppLogEvent with both parts absent when no
    // event came.
    std::optional<AppLogEvent> event_app_log_recv(long long timeout_ms);

    // ---- files and firmware ----

    bool req_fileops_read(const std::string& remote_file, const std::string& local_file,
                          long seg_len = CLIENT_DEFAULT_SEG_LEN);
    bool req_fileops_write(const std::string& remote_file, const std::string& local_file,
                           long seg_len = CLIENT_DEFAULT_SEG_LEN);
    bool req_fileops_delete(const std::string& remote_file);
    bool req_fileops_delete_dir(const std::string& dirpath, long long wait_event_ms);
    std::optional<std::vector<ListingEntry>> req_fileops_readdirs(const std::string& remote_dir);
    bool req_firmware(int firmware_id, const std::string& firmware_path, long seg_len = CLIENT_DEFAULT_SEG_LEN);
    // Not guarded.
    bool wait_firmware_upgrade(long long wait_event_ms);
    // The record (status, json), or the status record on a non-zero status.
    std::optional<DataObject> req_firmware_clear(const std::string& json_data);
    bool req_firmware_key(const std::string& key_file, long seg_len);
    bool req_chip_key(const std::string& key_file, long seg_len);

    // ---- flow graph ----

    virtual std::optional<std::string> req_set_orv_flow_node_ex(const std::string& json, long max_packet,
                                                                long long wait_event_ms, bool access_raw = true);
    virtual std::optional<std::string> req_set_orv_flow_node(const std::string& json, long max_packet,
                                                             long long wait_event_ms);
    virtual std::optional<std::string> req_get_orv_flow_node_ex(const std::string& node_names, long long wait_event_ms,
                                                                bool access_raw = true);
    virtual std::optional<std::string> req_get_orv_flow_node(const std::string& names, long long wait_event_ms);
    std::optional<std::string> req_get_orv_flow_node_desc(const std::string& types, long long wait_event_ms);
    std::optional<std::string> req_load_orv_flow_graph(const std::string& names, long long wait_event_ms);
    std::optional<std::string> req_reload_orv_flow_graph(long long wait_event_ms);
    std::optional<std::string> req_get_orv_flow_sys_info(long long wait_event_ms);
    std::optional<std::string> req_get_orv_flow_run_info(long long wait_event_ms);
    std::optional<std::string> req_get_orv_flow_graph_info(const std::string& names, long long wait_event_ms);
    bool req_delete_orv_flow_graph();
    bool req_download_orv_flow_graph(int firmware_id, const std::string& firmware_path,
                                     long seg_len = CLIENT_DEFAULT_SEG_LEN);
    // Not guarded.
    bool wait_orv_flow_graph_upgrade(long long wait_event_ms);
    bool req_set_orv_flow_node_repo(const std::string& json_str);
    std::optional<std::string> req_get_orv_flow_node_repo(const std::string& names);
    bool req_clear_orv_flow_node_repo();
    // Internal: the JSON pieces of events named `evt_name`, put together.
    std::optional<Bytes> _event_orv_flow_json_frame_recv(EvtName evt_name, long long wait_event_ms);

    // ---- device information and configuration ----

    bool req_set_test(const Bytes& data, long long wait_event_ms = 0);
    std::optional<std::string> req_get_test(long long wait_event_ms = 0);
    bool req_restart(const std::string& json = {});
    bool req_recover();
    bool req_call(int is_start, std::int32_t time_ms = 0);
    bool req_set_sn(const std::string& sn);
    std::optional<std::string> req_get_sn();
    std::optional<Bytes> req_macaddr();
    std::optional<std::vector<CmdEntry>> req_list_cmd();
    std::optional<std::string> req_netif_name();
    std::optional<std::string> req_get_netconf(const std::string& name);
    bool req_set_netconf(const std::string& json_str);
    std::optional<std::string> req_get_iotconf();
    bool req_set_iotconf(const std::string& json_str);
    std::optional<DataObject> req_get_appdata(const Bytes& data = {});
    std::optional<DataObject> req_set_appdata(const Bytes& data = {});
    std::optional<DataObject> req_get_appdatas(const Bytes& data = {});
    std::optional<DataObject> req_set_appdatas(const Bytes& data = {});
    std::optional<std::string> req_get_debug();
    std::optional<DataObject> req_set_debug(const std::string& json_data);
    std::optional<std::string> req_get_stack();
    std::optional<std::string> req_get_heap();
    std::optional<std::string> req_get_cpuload(std::uint32_t run_time_ms);
    std::optional<std::string> req_get_sysstat();
    std::optional<std::string> req_get_sysinfo();
    bool req_set_sysinfo(const std::string& json_data);

protected:
    // For the clients of older servers, whose login answers differ.
    void set_login(bool on) noexcept { is_login_ = on; }

    // The guard around every public request operation.
    template <typename F>
    auto guarded(const char* op, F&& body) {
        return client_guard(op, last_failure_, comm_, std::forward<F>(body));
    }
    // Inside a guarded operation that then gives an empty result: why, when
    // the guard could not tell (an event that did not come, say).
    void note_failure(ClientFailureKind kind, std::string detail) { last_failure_ = {kind, {}, std::move(detail)}; }
    // req_cmd, or a TimeoutError naming the command when no answer came.
    Bytes request(CmdName cmd_name, ByteView arg = {}, bool isset = true);
    // An event awaited by an operation, or a TimeoutError naming it.
    Bytes wait_event(EvtName evt_name, long long timeout_ms);
    // A remote path with a leading backslash gets "/" for every backslash.
    static std::string remote_path(const std::string& path);
    // A JSON answer that the device may also deliver in event pieces.
    std::optional<std::string> orv_flow_json_request(CmdName cmd_name, ByteView arg, bool isset, EvtName evt_name,
                                                     long long wait_event_ms, bool direct_answer_allowed);
    std::optional<std::string> set_orv_flow_node_impl(const std::string& json, long max_packet, long long wait_event_ms,
                                                      bool access_raw);
    std::optional<std::string> get_orv_flow_node_impl(const std::string& node_names, long long wait_event_ms,
                                                      bool access_raw);
    std::optional<DataObject> appdata_request(CmdName cmd_name, bool isset, const Bytes& data);
    // AUTH with the operation `code`, then the number field when given (the
    // keep-alive time; servers below 1.1.0 have none) and the password when
    // given; the device's status.
    std::int64_t auth_request(std::uint32_t code, std::optional<std::int64_t> number = std::nullopt,
                              std::optional<std::string_view> password = std::nullopt);
    std::int64_t option_int(std::string_view name, std::int64_t fallback) const;

private:
    std::unique_ptr<DataObject> own_args_;  // before args_: constructed first
    DataObject& args_;
    qzbp::comm comm_;
    ProgressDisplay* pbar_;
    bool is_login_ = false;
    LogQueue log_queue_;
    ClientFailure last_failure_;
};

template <typename Record>
struct_base QzbpClientApp::_req_cmd(CmdName cmd_name, ByteView arg, const Record& pack, bool isset,
                                    bool use_pack_size) {
    const Bytes frame = request(cmd_name, arg, isset);
    const ByteView payload = qz_cmd_payload_view(frame);
    struct_event_ack ack = status_get(payload);
    if (ack.status() != 0) return ack;
    const ByteView all = ByteView(frame).subspan(QZ_DATA_PKT_HEADER_LEN);
    const ByteView data = use_pack_size ? all.first(std::min(all.size(), pack.size())) : all;
    struct_base record = pack.unpack(data);
    if (can_print(LEVEL_INFO)) print_answer_record(to_text(record));
    return record;
}

}  // namespace qzbp
