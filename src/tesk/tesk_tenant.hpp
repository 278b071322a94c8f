#pragma once
// TeskTenant: one logged-in account of the cloud platform and its five REST
// calls. Every request sends "accept: */*"; after the login also
// "Authorization: Bearer {token}". A call succeeds on status 200; a failed
// call prints an error block with the status and URL (and, for the login,
// the list and the message, what was sent: never the login's password, and a
// message that carries a device password without its encoded bytes).
#include <map>
#include <optional>
#include <string>

#include "tesk/tesk_session.hpp"
#include "toolkit/data_object.hpp"

namespace qzbp {

// 2098-12-31 16:00:00 UTC: the end of a data query without one.
inline constexpr double TESK_DATA_END_MS = 4070880000000.0;

class TeskTenant {
public:
    // `url`: the platform's base URL; every path is appended to it.
    explicit TeskTenant(std::string url, std::map<std::string, std::string> proxies = {},
                        std::optional<std::string> ca_file = std::nullopt);
    virtual ~TeskTenant() = default;

    // POST /v1/control/sessions/tenant-manager. 0 on success (tenant id and
    // token kept, the session's headers set), else -1.
    int create_tenant(const std::string& username, const std::string& password);
    // GET .../things/{id}: the thing's whole object, or null.
    std::optional<Value> query(const std::string& id);
    // GET .../things: every page of the answer's "list" (`page_size` things
    // a page; pages are read until one is short or brings no thing not seen
    // on an earlier page, at most TESK_LIST_PAGES_MAX), or null when a page
    // could not be read.
    std::optional<List> query_list(int page_size = 20, std::optional<int> is_online = std::nullopt);
    // POST .../things/{things_id}/sync-message. `payload_shown` replaces the
    // payload in printed lines (a payload that carries a password).
    HttpResponse send_message(const std::string& payload, int message_type, const Value& info_model_id,
                              const Value& things_id, const Value& things_type, const Value& third_things_id,
                              long timeout_ms = 5000, const std::optional<std::string>& payload_shown = std::nullopt);
    // GET .../info-model/{info_model_id}/things/{things_id}/data/: one page
    // (`current_page`, from 1) of stored data, newest first. `begin_time`
    // defaults to now, `end_time` to TESK_DATA_END_MS.
    HttpResponse get_data(const Value& things_id, const Value& info_model_id, const std::string& event_name,
                          const std::string& data_type, int category_id, int page_size = 10,
                          std::optional<double> begin_time = std::nullopt,
                          std::optional<double> end_time = std::nullopt, int current_page = 1);

    bool is_auth = false;
    // Why the login failed (its status or what was wrong with the answer).
    std::string login_failure;
    const std::string& url_host() const { return _url_host; }
    const Value& tenant_id() const { return _tenant_id; }
    TeskSession& session() { return session_; }

protected:
    std::string _url_host;
    TeskSession session_;
    Value _tenant_id;
    std::string _token;
};

// A platform id as it appears in a path or a body's text ("abc", 17).
std::string tesk_id_text(const Value& id);

}  // namespace qzbp
