/*
 * Exchanges bytes with one device through the cloud client and reads back the events and log
 * records stored for it. send_req wraps the bytes in base64 inside a JSON operation and unwraps
 * the reply. get_qzbp_event and get_qzbp_log both go through next_of, which serves from a queue
 * and calls _get_log to poll only when that queue is empty. Each kind has its own queue, start
 * timestamp and list of seen keys, bundled by reference in a Group, so the two do not disturb each
 * other.
 */
#include "tesk/tesk_qzbps_device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "discovery/scan_records.hpp"
#include "tesk/tesk_answers.hpp"
#include "tesk/tesk_qzbps_client.hpp"
#include "toolkit/base64.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"
#include "toolkit/text.hpp"
#include "toolkit/time.hpp"
#include "transport/iostream_debug.hpp"

namespace qzbp {

namespace {

constexpr int DATA_CATEGORY = 17;
constexpr int DATA_PAGE_SIZE = 10;
// Keys of the entries handed out, to recognise them on the next poll: more
// than a full queue's worth, so that a whole poll is remembered.
constexpr std::size_t SEEN_MAX = 2 * TeskQzbpsDevice::QZBPEVENT_QUEUE_MAX + 64;
constexpr const char* ENCODER_KEY = "base64";

// Cuts the clock to whole seconds, still in milliseconds: 1234567 becomes 1234000. Rounding down
// makes a poll start slightly early rather than miss entries.
double now_whole_s_ms() { return std::floor(time_now_ms() / 1000) * 1000; }

const Value& field(const Map& m, std::string_view key) {
    // The static null gives a missing key something to refer to after the call returns.
    static const Value none;
    const Value* v = m.find(key);
    return v ? *v : none;
}

// Platform text for an error block: at most 2 KiB of it, control characters escaped.
std::string shown(std::string_view text) {
    constexpr std::size_t MAX = 2048;
    if (text.size() <= MAX) return escape_control(text);
    // The text is cut before escaping, so the escaped form can be longer than 2048 characters. The
    // size added at the end is that of the whole text: 5000 bytes give the first 2048 followed by
    // "...(5000 bytes)".
    return escape_control(text.substr(0, MAX)) + fmt::format("...({} bytes)", text.size());
}

}  // namespace

// Only a boolean true counts; a missing value, the number 1 or the string "true" does not.
bool tesk_is_true(const Value* v) { return v && v->is_bool() && v->as_bool(); }

TeskQzbpsDevice::TeskQzbpsDevice(std::shared_ptr<TeskQzbpsClient> client, const Map& record)
    : client_(std::move(client)),
      info_model_id_(field(record, "info_model_id")),
      third_things_id_(field(record, "third_things_id")),
      things_id_(field(record, "id")),
      things_type_(record.contains("things_type") ? field(record, "things_type") : field(record, "thing_type")) {
    const Value& fn = field(record, "_custom_fn");
    // Records from the client's cache already carry the tag; for others the block is searched in
    // the status again.
    custom_fn_ = fn.is_str() ? fn.as_str() : tesk_custom_fn(record);
    const Value& name = field(record, "name");
    name_ = name.is_str() ? name.as_str() : tesk_id_text(things_id_);
    const Value& online = field(record, "is_online");
    // The flag is accepted as a boolean or as a non-zero integer; a missing or null flag counts as
    // offline.
    const bool on = (online.is_bool() && online.as_bool()) || (online.is_int() && online.as_int() != 0);
    if (!on) throw Error("the cloud device is not online: " + json_dumps(Value(record)));
    if (custom_fn_.empty()) throw Error("the cloud device runs no qzbps_server: " + json_dumps(Value(record)));
    // Both polls start at the current second, so entries stored before this object was made are
    // not asked for unless the caller passes an earlier begin time.
    last_applog_timestamp_ = last_qzbpevent_timestamp_ = now_whole_s_ms();
}

// Failures are printed and returned as null rather than thrown once the HTTP response is there: a
// bad status or unreadable body, a "result" that is not true, and an answer that cannot be
// decoded.
std::optional<Bytes> TeskQzbpsDevice::send_req(ByteView bytes) {
    const std::string op = custom_fn_ + ".qzbp_req";
    Map params{{ENCODER_KEY, base64_encode(bytes)}};
    const std::string payload = json_dumps(Value(Map{{"operation_name", op}, {"operation_params", std::move(params)}}));
    // a request that carries a password is shown without its bytes
    const bool secret = TraceSecretScope::active();
    std::optional<std::string> payload_shown;
    if (secret)
        payload_shown =
            json_dumps(Value(Map{{"operation_name", op},
                                 {"operation_params", Map{{ENCODER_KEY, fmt::format("<{} bytes>", bytes.size())}}}}));
    const std::string& visible = payload_shown ? *payload_shown : payload;

    // The masked text goes along with the real payload; it is null when there is nothing to hide.
    const HttpResponse r = client_->send_message(payload, 0, info_model_id_, things_id_, things_type_, third_things_id_,
                                                 SEND_TIMEOUT_MS, payload_shown);
    Map reply;
    try {
        if (!r.ok()) throw ConnectionError(r.error.empty() ? fmt::format("status {}", r.status) : r.error);
        reply = tesk_message_reply(r.body);
        if (can_print(LEVEL_DEBUG))
            print_debug(fmt::format("url={} payload={}", escape_control(r.url), escape_control(visible)));
    } catch (const std::exception& e) {
        print_error(fmt::format("send_req failed: {}\n\turl={}\n\tdata:{}\n\tpayload:{}", escape_control(e.what()),
                                escape_control(r.url), shown(r.body), visible));
        return std::nullopt;
    }
    const Value* result = reply.find("result");
    if (!tesk_is_true(result)) {
        if (result) print_error(fmt::format("result={}", shown(to_text(*result))));
        print_error(shown(json_dumps(Value(reply))));
        return std::nullopt;
    }
    try {
        return tesk_reply_msg(reply);
    } catch (const std::exception& e) {
        print_error(fmt::format("send_req: the device's answer cannot be read ({}): {}", escape_control(e.what()),
                                shown(json_dumps(Value(reply)))));
        return std::nullopt;
    }
}

// Polls until something is queued or the deadline passes. The deadline is checked between polls
// only, so the pages of a running poll, and the pause after it, can go beyond timeout_ms.
std::optional<std::size_t> TeskQzbpsDevice::_get_log(Group& g, double begin_time_ms, double timeout_ms) {
    const std::string event_name = custom_fn_ + "." + g.name;
    const double deadline = expire_time(timeout_ms);
    // One page more than the full tens: a limit of 256 allows 26 pages, or 260 entries, and a
    // limit of 100 allows 11 pages. This bounds the requests of a poll that meets no known entry.
    const int pages_max = static_cast<int>(g.max / DATA_PAGE_SIZE) + 1;
    const auto seen = [](const std::deque<std::string>& keys, const std::string& key) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    while (!has_expired(deadline)) {
        // Newest first, page after page, until the entries handed out before
        // are reached: a burst of more than one page between two polls keeps
        // its oldest entries. Decoded first, queued after: a bad entry queues
        // nothing of its poll.
        std::vector<std::pair<std::string, Bytes>> fresh;
        for (int page = 1; page <= pages_max; ++page) {
            const HttpResponse r = client_->get_data(things_id_, info_model_id_, event_name, "log", DATA_CATEGORY,
                                                     DATA_PAGE_SIZE, begin_time_ms, std::nullopt, page);
            std::vector<std::pair<std::string, Bytes>> entries;
            try {
                if (!r.ok()) throw ConnectionError(r.error.empty() ? fmt::format("status {}", r.status) : r.error);
                entries = tesk_data_entries(r.body, event_name);
            } catch (const std::exception& e) {
                print_error(fmt::format("{}: the stored data cannot be read: {}\n\turl={}\n\tdata:{}", event_name,
                                        escape_control(e.what()), escape_control(r.url), shown(r.body)));
                // a platform that answers badly is not asked again at once
                sleep_ms(POLL_PAUSE_MS);
                // Pages already read in this poll are dropped with it. Their keys are not in
                // g.seen yet and the timestamp has not moved, so the next poll can fetch them
                // again.
                return std::nullopt;
            }
            bool reached = false;
            for (auto& entry : entries) {
                if (seen(g.seen, entry.first)) {
                    reached = true;
                    // The rest of the page is still examined, so a new entry listed after a known
                    // one is not lost; only further pages are skipped.
                    continue;
                }
                // an entry the list moved onto this page again is taken once
                if (std::none_of(fresh.begin(), fresh.end(), [&](const auto& f) { return f.first == entry.first; }))
                    fresh.push_back(std::move(entry));
            }
            // A page with fewer than 10 entries is the last one.
            if (reached || entries.size() < static_cast<std::size_t>(DATA_PAGE_SIZE)) break;
        }
        for (auto& [key, bytes] : fresh) {
            // The entries run from newest to oldest, so the ones cut off at the limit are the
            // oldest. Their keys are not remembered as seen.
            if (g.queue.size() >= g.max) {
                print_warn(fmt::format("{}: more than {} entries in one poll, the rest left out", event_name, g.max));
                break;
            }
            g.queue.push_back(std::move(bytes));
            g.seen.push_back(std::move(key));
            // The keys remembered longest go first; they belong to the polls furthest back.
            if (g.seen.size() > SEEN_MAX) g.seen.pop_front();
        }
        if (!g.queue.empty()) break;
        sleep_ms(POLL_PAUSE_MS);
    }
    return g.queue.size();
}

// Group is passed by value but holds references, so changes to the queue, the timestamp and the
// seen keys reach the members. While entries are queued no request is made and begin_time_ms has
// no effect.
std::optional<Bytes> TeskQzbpsDevice::next_of(Group g, double timeout_ms, std::optional<double> begin_time_ms) {
    auto pop = [&]() -> std::optional<Bytes> {
        if (g.queue.empty()) return std::nullopt;
        // Taking from the back hands out the oldest entry first, since _get_log appends newest
        // first.
        Bytes b = std::move(g.queue.back());
        g.queue.pop_back();
        return b;
    };
    if (!g.queue.empty()) return pop();
    // Noted before the poll, so entries stored while it runs lie after the next start. A poll
    // begun at 12:00:05.7 notes 12:00:05.0; what is listed twice because of that is filtered by
    // the seen keys.
    const double noted = now_whole_s_ms();
    const auto n = _get_log(g, begin_time_ms.value_or(g.timestamp), timeout_ms);
    // After an empty or failed poll the timestamp stays, so the next call covers the same span
    // again.
    if (n && *n > 0) {
        g.timestamp = noted;
        if (&g.queue == &qzbpevent_queue_ && can_print(LEVEL_DEBUG))
            print_debug(
                fmt::format("cnt={} update last_qzbpevent_timestamp={}", *n, strftimestamp(noted / 1000, "%H:%M:%S")));
    }
    return pop();
}

std::optional<Bytes> TeskQzbpsDevice::get_qzbp_event(double timeout_ms, std::optional<double> begin_time_ms) {
    return next_of({"qzbp_event", qzbpevent_queue_, QZBPEVENT_QUEUE_MAX, last_qzbpevent_timestamp_, qzbpevent_seen_},
                   timeout_ms, begin_time_ms);
}

std::optional<Bytes> TeskQzbpsDevice::get_qzbp_log(double timeout_ms, std::optional<double> begin_time_ms) {
    return next_of({"qzbp_log", applog_queue_, APPLOG_QUEUE_MAX, last_applog_timestamp_, applog_seen_}, timeout_ms,
                   begin_time_ms);
}

std::optional<Value> TeskQzbpsDevice::query() { return client_->query(tesk_id_text(things_id_)); }

std::optional<bool> TeskQzbpsDevice::is_online() {
    // A failed query also clears the state kept from before, so devinfo() does not show an
    // outdated one.
    _devinfo = query();
    if (!_devinfo) return std::nullopt;
    const Value* v = _devinfo->is_map() ? _devinfo->as_map().find("is_online") : nullptr;
    if (!v) return std::nullopt;
    if (v->is_bool()) return v->as_bool();
    if (v->is_int()) return v->as_int() != 0;
    return std::nullopt;
}

}  // namespace qzbp
