/*
 * Logs an account in to the platform through a TeskSession, then lists its things, reads their
 * state and stored data, and sends them messages. create_tenant has to succeed first: it keeps the
 * tenant id that the later paths are built from and puts the bearer token into the session's
 * default headers. Each call joins the trimmed base URL with percent-encoded ids and counts only
 * status 200 as success. Failures are printed here, and the caller sees them as -1, an empty
 * optional or the returned HttpResponse.
 */
#include "tesk/tesk_tenant.hpp"

#include <fmt/format.h>

#include <cmath>
#include <set>

#include "tesk/tesk_settings.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"
#include "toolkit/text.hpp"
#include "toolkit/time.hpp"

namespace qzbp {

namespace {

// The data and error lines appear only when there is something to show; query and get_data pass no
// data, so their blocks rest on the status and URL.
void print_failure(const HttpResponse& r, const std::optional<std::string>& data) {
    std::string block = fmt::format("\n\tstatus={}\n\turl={}\n", r.status, escape_control(r.url));
    if (data) block += fmt::format("\tdata={}\n", escape_control(*data));
    if (!r.error.empty()) block += fmt::format("\terror={}\n", escape_control(r.error));
    print_error(block);
}

std::string params_text(const HttpParams& params) {
    Map m;
    for (const auto& [k, v] : params) m.set(k, v);
    return json_dumps(Value(std::move(m)));
}

// The answer's JSON object, or null (printed) when it is none.
std::optional<Map> answer_object(const HttpResponse& r, std::string_view what) {
    try {
        Value v = json_parse(r.body);
        if (v.is_map()) return std::move(v.as_map());
        print_error(fmt::format("{}: the platform's answer is not a JSON object: url={}", what, escape_control(r.url)));
    } catch (const std::exception& e) {
        print_error(fmt::format("{}: the platform's answer is not JSON ({}): url={}", what, escape_control(e.what()),
                                escape_control(r.url)));
    }
    // Both failure paths have printed their reason by now, so query and query_list simply return.
    return std::nullopt;
}

}  // namespace

// The number 17 and the string "17" give the same text, so query_list takes them for the same
// thing.
std::string tesk_id_text(const Value& id) { return id.is_str() ? id.as_str() : to_text(id); }

namespace {
// An id as one path segment: whatever the platform or a file says, it stays
// inside its segment.
std::string seg(const Value& id) { return TeskSession::escape(tesk_id_text(id)); }
// Escaping keeps a slash from opening a new segment: "a/b" becomes "a%2Fb".
std::string seg(const std::string& id) { return TeskSession::escape(id); }
}  // namespace

TeskTenant::TeskTenant(std::string url, std::map<std::string, std::string> proxies, std::optional<std::string> ca_file)
    : _url_host(std::move(url)), session_(std::move(proxies), std::move(ca_file)) {
    while (!_url_host.empty() && _url_host.back() == '/') _url_host.pop_back();
    session_.set_headers({{"accept", "*/*"}});
}

int TeskTenant::create_tenant(const std::string& username, const std::string& password) {
    Map body{{"username", username}, {"type", 1}, {"password", password}};
    const HttpResponse r =
        session_.post(_url_host + "/v1/control/sessions/tenant-manager", {}, json_dumps(Value(body)));
    // Printed in place of the real body when the login fails, so the password stays out of the
    // output.
    Map shown{{"username", username}, {"type", 1}};
    if (!r.ok()) {
        print_failure(r, json_dumps(Value(std::move(shown))));
        // Status 0 means that no answer came, and then only r.error holds the reason.
        login_failure = r.status ? fmt::format("login refused with status {}", r.status)
                                 : fmt::format("no answer to the login: {}", r.error);
        return -1;
    }
    const auto answer = answer_object(r, "login");
    const Value* tenant = answer ? answer->find("tenant_id") : nullptr;
    const Value* token = answer ? answer->find("token") : nullptr;
    // The tenant id may be of any kind but null, since seg turns it into text; the token must be a
    // non-empty string because it is joined into a header.
    if (!tenant || tenant->is_null() || !token || !token->is_str() || token->as_str().empty()) {
        print_error(fmt::format("login: the answer lacks \"tenant_id\" or \"token\": url={}", escape_control(r.url)));
        login_failure = "the login answer lacks \"tenant_id\" or \"token\"";
        return -1;
    }
    // Nothing is stored until both values have passed the check, so a failed login leaves the
    // earlier id, token and headers in place.
    _tenant_id = *tenant;
    _token = token->as_str();
    // set_headers replaces the whole list, so "accept" has to be given again.
    session_.set_headers({{"accept", "*/*"}, {"Authorization", "Bearer " + _token}});
    is_auth = true;
    return 0;
}

std::optional<Value> TeskTenant::query(const std::string& id) {
    const HttpResponse r =
        session_.get(fmt::format("{}/v1/things/tenants/{}/things/{}", _url_host, seg(_tenant_id), seg(id)));
    if (!r.ok()) {
        print_failure(r, std::nullopt);
        return std::nullopt;
    }
    auto answer = answer_object(r, "device state");
    if (!answer) return std::nullopt;
    return Value(std::move(*answer));
}

// With 45 things and a page size of 20, the pages bring 20, 20 and 5, and the short one ends the
// loop; with 40, an empty third page does. A failure on any page discards what the earlier pages
// brought.
std::optional<List> TeskTenant::query_list(int page_size, std::optional<int> is_online) {
    // A size of 0 would cut every page to nothing, and a negative one would become huge in the
    // casts to size_t below.
    if (page_size < 1) page_size = 1;
    List all;
    std::set<std::string> ids;
    for (int page = 1;; ++page) {
        HttpParams params{{"current_page", std::to_string(page)}, {"page_size", std::to_string(page_size)}};
        if (is_online) params.emplace_back("is_online", std::to_string(*is_online));
        const HttpResponse r =
            session_.get(fmt::format("{}/v1/things/tenants/{}/things", _url_host, seg(_tenant_id)), params);
        if (!r.ok()) {
            print_failure(r, params_text(params));
            return std::nullopt;
        }
        auto answer = answer_object(r, "device list");
        if (!answer) return std::nullopt;
        Value* list = answer->find("list");
        if (!list || !list->is_list()) {
            print_error(fmt::format("device list: the answer has no \"list\": url={}", escape_control(r.url)));
            return std::nullopt;
        }
        List& items = list->as_list();
        const bool full = items.size() >= static_cast<std::size_t>(page_size);
        // A platform that ignores page_size may send more. If it answers 50 things for 20 each
        // time, 20 are kept from page one, page two brings nothing fresh, and the loop ends.
        if (items.size() > static_cast<std::size_t>(page_size)) items.resize(page_size);
        bool fresh = false;
        for (Value& item : items) {
            // A thing without an id cannot be compared, so it is always kept and counts as fresh.
            const Value* id = item.is_map() ? item.as_map().find("id") : nullptr;
            // a thing already listed (the list moved between two pages) is taken once
            if (id && !id->is_null() && !ids.insert(tesk_id_text(*id)).second) continue;
            fresh = true;
            all.push_back(std::move(item));
        }
        if (!full || !fresh) break;
        // Reached only after a full page that brought something new; what was read so far is still
        // returned.
        if (page >= TESK_LIST_PAGES_MAX) {
            print_warn(fmt::format("device list: more than {} pages of {} things; the rest left out",
                                   TESK_LIST_PAGES_MAX, page_size));
            break;
        }
    }
    return all;
}

HttpResponse TeskTenant::send_message(const std::string& payload, int message_type, const Value& info_model_id,
                                      const Value& things_id, const Value& things_type, const Value& third_things_id,
                                      long timeout_ms, const std::optional<std::string>& payload_shown) {
    // Called once with the real payload to send and, on failure, again with the text to print, so
    // both bodies otherwise match.
    auto body_with = [&](const std::string& p) {
        Map body{{"headers", "{}"},
                 {"info_model_id", info_model_id},
                 {"message_type", message_type},
                 {"things_id", things_id},
                 {"third_things_id", third_things_id},
                 {"things_type", things_type},
                 {"payload", p},
                 {"tenant_id", _tenant_id}};
        // Null ids stay in the body as explicit nulls instead of their keys being left out.
        JsonWriteOptions keep_nulls;
        keep_nulls.drop_nulls = false;
        return json_dumps(Value(std::move(body)), keep_nulls);
    };
    // The platform is told timeout_ms while the HTTP call waits longer: 5000 gives 8000, which
    // leaves time for its own time-out answer to arrive.
    const HttpResponse r = session_.post(
        fmt::format("{}/v1/out-wrapper/tenants/{}/things/{}/sync-message", _url_host, seg(_tenant_id), seg(things_id)),
        {{"timeout", std::to_string(timeout_ms)}}, body_with(payload), timeout_ms + TESK_MESSAGE_MARGIN_MS);
    if (!r.ok()) print_failure(r, body_with(payload_shown.value_or(payload)));
    return r;
}

HttpResponse TeskTenant::get_data(const Value& things_id, const Value& info_model_id, const std::string& event_name,
                                  const std::string& data_type, int category_id, int page_size,
                                  std::optional<double> begin_time, std::optional<double> end_time, int current_page) {
    const double bt = begin_time.value_or(time_now_ms());
    const double et = end_time.value_or(TESK_DATA_END_MS);
    if (can_print(LEVEL_DEBUG))
        print_debug(fmt::format("en={} bt={}", event_name, strftimestamp(bt / 1000, "%H:%M:%S")));
    // Times are floored to whole milliseconds, as std::to_string on a double would add decimals:
    // 1500.7 is sent as "1500".
    const HttpParams params{{"begin_time", std::to_string(static_cast<long long>(std::floor(bt)))},
                            {"end_time", std::to_string(static_cast<long long>(std::floor(et)))},
                            {"event_name", event_name},
                            {"data_type", data_type},
                            {"category_id", std::to_string(category_id)},
                            {"page_size", std::to_string(page_size)},
                            {"current_page", std::to_string(current_page)}};
    const HttpResponse r = session_.get(fmt::format("{}/v1/data-mgmt/tenants/{}/info-model/{}/things/{}/data/",
                                                    _url_host, seg(_tenant_id), seg(info_model_id), seg(things_id)),
                                        params);
    // The URL in the block already includes the query, so no separate data is passed.
    if (!r.ok()) print_failure(r, std::nullopt);
    return r;
}

}  // namespace qzbp
