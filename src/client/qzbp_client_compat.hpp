#pragma once
// Clients for older device servers.
//
// QzbpClientApp_Compat_QS_1_0_x (servers below 1.1.0): the device starts in
// plain mode and is switched into frame mode with the "+++AT" handshake
// (option `enter` at construction, or enter_proto()) and back with EXIT;
// AUTH has no keep-alive field and no keep-alive is ever sent; destroy()
// leaves frame mode instead of logging out.
//
// QzbpClientApp_Compat_QS_0_1_4 (servers up to 0.1.4): flow-graph nodes are
// set and read one at a time with 32-byte node names; the results are JSON
// lists with a "$result" per node (0 done, 9 failed). The raw (_ex) node
// operations are not supported and fail through the guard.
#include <optional>
#include <string>

#include "client/qzbp_client_app.hpp"

namespace qzbp {

// Wait for the handshake reply of an older server, in seconds.
inline constexpr double COMPAT_HANDSHAKE_TIMEOUT_S = 0.1;
// Wait for the outcome event of a node set, in milliseconds.
inline constexpr long long COMPAT_NODE_SET_WAIT_MS = 3000;
// "$result" of a node that was (not) set or read.
inline constexpr int NODE_RESULT_OK = 0;
inline constexpr int NODE_RESULT_FAILED = 9;

class QzbpClientApp_Compat_QS_1_0_x : public QzbpClientApp {
public:
    QzbpClientApp_Compat_QS_1_0_x(Iostream& ios, DataObject& args, ProgressDisplay* pbar = nullptr,
                                  std::size_t log_queue_max = DEFAULT_LOG_QUEUE_MAX);

    // Whether the device is in frame mode (after the handshake, until EXIT).
    bool proto_mode() const noexcept { return proto_mode_; }
    // Whether destroy() leaves frame mode (it does unless told otherwise).
    bool exit_if_destroy() const noexcept { return exit_if_destroy_; }
    void set_exit_if_destroy(bool on) noexcept { exit_if_destroy_ = on; }

    // True at once in frame mode; otherwise the handshake decides.
    bool enter_proto();
    // EXIT; status 0 leaves frame mode. retry absent: the option.
    bool exit_proto(std::optional<int> retry = std::nullopt);
    void destroy() override;
    // The keep-alive argument is not sent.
    bool req_login(const std::string& password, std::optional<std::int64_t> keep_alive_s = std::nullopt) override;
    bool req_change_password(const std::string& password) override;
    // Sends nothing; gives 0.
    int req_keep_alive(std::optional<std::int64_t> keep_alive_s = std::nullopt) override;

private:
    bool proto_mode_ = false;
    bool exit_if_destroy_ = true;
};

class QzbpClientApp_Compat_QS_0_1_4 : public QzbpClientApp_Compat_QS_1_0_x {
public:
    using QzbpClientApp_Compat_QS_1_0_x::QzbpClientApp_Compat_QS_1_0_x;

    bool set_node_one(const std::string& node_name, ByteView json_data);
    std::optional<std::string> get_node_one(const std::string& node_name, long long wait_event_ms);

    std::optional<std::string> req_set_orv_flow_node(const std::string& json, long max_packet,
                                                     long long wait_event_ms) override;
    std::optional<std::string> req_get_orv_flow_node(const std::string& names, long long wait_event_ms) override;
    std::optional<std::string> req_set_orv_flow_node_ex(const std::string& json, long max_packet,
                                                        long long wait_event_ms, bool access_raw = true) override;
    std::optional<std::string> req_get_orv_flow_node_ex(const std::string& node_names, long long wait_event_ms,
                                                        bool access_raw = true) override;

private:
    std::optional<std::string> node_answer_text(const Bytes& frame);
};

}  // namespace qzbp
