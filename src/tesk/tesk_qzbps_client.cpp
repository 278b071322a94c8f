/*
 * Keeps a cache of the account's devices that carry a server entry, and opens devices and streams
 * from it. A list from the platform passes through tesk_filter_qzbps, which tags each record with
 * its function block, and update_devinfo then merges it into devices_. The iterator, the lookups
 * and find_record read that vector, so update_devinfo has to run before get_devinfo or get_sysinfo
 * can find anything. Records are replaced in place or appended, not removed, which keeps positions
 * stable for the iterator and for access by index.
 */
#include "tesk/tesk_qzbps_client.hpp"

#include <fmt/format.h>

#include "tesk/tesk_iostream.hpp"
#include "tesk/tesk_qzbps_device.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"
#include "toolkit/text.hpp"
#include "toolkit/time.hpp"

namespace qzbp {

namespace {

constexpr double ITER_STOP_MS = 200;
constexpr double ITER_PAUSE_MS = 100;
constexpr const char* SERVER_KEY = "qzbps_server";

std::string text_field(const Map& m, std::string_view key) {
    const Value* v = m.find(key);
    if (!v || v->is_null()) return {};
    return tesk_id_text(*v);
}

// The id is compared through tesk_id_text, so one that is not stored as a string can match too,
// while "name" counts only when it is a string. A null id matches nothing.
bool record_is(const Map& m, const std::string& name_or_id) {
    const Value* name = m.find("name");
    const Value* third = m.find("third_things_id");
    return (name && name->is_str() && name->as_str() == name_or_id) ||
           (third && !third->is_null() && tesk_id_text(*third) == name_or_id);
}

}  // namespace

// An empty result means that no status block holds the server entry: tesk_filter_qzbps drops such
// a thing, and the TeskQzbpsDevice constructor refuses it.
std::string tesk_custom_fn(const Map& record) {
    const Value* status = record.find("digital_twin_things_status");
    if (!status || !status->is_map()) return {};
    std::string fn;
    for (const auto& [name, block] : status->as_map())
        if (block.is_map() && block.as_map().contains(SERVER_KEY)) fn = name;
    return fn;
}

List tesk_filter_qzbps(const List& list) {
    List out;
    for (const Value& thing : list) {
        if (!thing.is_map()) continue;
        const std::string fn = tesk_custom_fn(thing.as_map());
        if (fn.empty()) continue;
        Map rec = thing.as_map();
        rec.set("_custom_fn", fn);
        out.emplace_back(std::move(rec));
    }
    return out;
}

std::shared_ptr<TeskQzbpsClient> TeskQzbpsClient::create(const std::string& url, const std::string& username,
                                                         const std::string& password,
                                                         std::map<std::string, std::string> proxies,
                                                         std::optional<std::string> ca_file) {
    // The constructor is private, so std::make_shared cannot reach it. The object must be owned by
    // a shared_ptr because get_device and get_iostream call shared_from_this.
    std::shared_ptr<TeskQzbpsClient> c(new TeskQzbpsClient(url, std::move(proxies), std::move(ca_file)));
    c->create_tenant(username, password);
    return c;
}

TeskQzbpsClient::TeskQzbpsClient(const std::string& url, std::map<std::string, std::string> proxies,
                                 std::optional<std::string> ca_file)
    : TeskTenant(url, std::move(proxies), std::move(ca_file)) {}

std::optional<List> TeskQzbpsClient::query_qzbps_list(int page_size, std::optional<int> is_online) {
    auto list = query_list(page_size, is_online);
    if (!list) return std::nullopt;
    return tesk_filter_qzbps(*list);
}

bool TeskQzbpsClient::update_devinfo(std::optional<int> is_online) {
    const auto list = query_qzbps_list(20, is_online);
    if (!list) return false;
    for (const Value& v : *list) {
        const Map& rec = v.as_map();
        const Value* id = rec.find("id");
        // Without an id a record could not be matched on the next refresh and would be added again
        // each time, so it is left out.
        if (!id || id->is_null()) continue;
        const std::string key = tesk_id_text(*id);
        bool replaced = false;
        for (Map& cached : devices_) {
            const Value* cid = cached.find("id");
            if (cid && tesk_id_text(*cid) == key) {
                // Overwriting in place keeps the record's position, so an iterator that has
                // already passed it does not hand it out twice.
                cached = rec;
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        // Only new devices are turned away by a full cache; those already in it are still
        // refreshed above.
        if (devices_.size() >= MAX_CACHED) {
            print_warn(
                fmt::format("cloud device cache full ({} devices): {} left out", MAX_CACHED, escape_control(key)));
            continue;
        }
        devices_.push_back(rec);
        if (can_print(LEVEL_DEBUG)) {
            const Value* online = rec.find("is_online");
            print_debug(fmt::format("new devname={} is_online={}", escape_control(text_field(rec, "name")),
                                    online ? to_text(*online) : std::string("None")));
        }
    }
    return true;
}

TeskQzbpsClient::DevinfoIter TeskQzbpsClient::devinfo_iter(double timeout_ms) {
    return DevinfoIter(*this, expire_time(timeout_ms));
}

// Cached records are handed out first, without a request and without looking at the deadline. The
// platform is asked only once pos_ has reached the end of the cache. The iterator refers to the
// client, which must outlive it; the record returned is a copy, so later refreshes do not change
// it.
std::optional<Map> TeskQzbpsClient::DevinfoIter::next() {
    while (pos_ >= client_.devices_.size()) {
        if (has_expired(deadline_)) return std::nullopt;
        const std::size_t before = client_.devices_.size();
        if (!client_.update_devinfo(1)) throw ConnectionError("the cloud platform's device list could not be read");
        // Growth is the only sign of something new, since a refresh that merely replaces records
        // leaves the size as it was.
        if (client_.devices_.size() > before) break;
        // With a timeout of 2000 ms and requests that took no time, refreshes would run at 0, 100
        // and so on up to 1900 ms, where 100 ms remain and the loop gives up instead of sleeping
        // again.
        if (expire_delta(deadline_) < ITER_STOP_MS) return std::nullopt;
        sleep_ms(ITER_PAUSE_MS);
    }
    if (pos_ >= client_.devices_.size()) return std::nullopt;
    return client_.devices_[pos_++];
}

// The first match in cache order wins, so a record whose name equals another one's id hides that
// other one if it was seen earlier.
std::optional<Map> TeskQzbpsClient::get_devinfo(const std::string& name_or_id) const {
    for (const Map& m : devices_)
        if (record_is(m, name_or_id)) return m;
    return std::nullopt;
}

std::optional<std::string> TeskQzbpsClient::get_sysinfo(const std::string& name_or_id) const {
    const auto rec = get_devinfo(name_or_id);
    if (!rec) return std::nullopt;
    const Value* status = rec->find("digital_twin_things_status");
    const Value* fn = rec->find("_custom_fn");
    // "_custom_fn" selects which status block to read; it was set by tesk_filter_qzbps when the
    // record entered the cache.
    if (!status || !status->is_map() || !fn || !fn->is_str()) return std::nullopt;
    const Value* block = status->as_map().find(fn->as_str());
    if (!block || !block->is_map()) return std::nullopt;
    const Value* server = block->as_map().find(SERVER_KEY);
    if (!server || server->is_null()) return std::nullopt;
    if (server->is_str()) return server->as_str();
    JsonWriteOptions keep_nulls;
    // Nulls are kept so that get_sysinfo_dict, which parses this text again, still sees those
    // keys.
    keep_nulls.drop_nulls = false;
    return json_dumps(*server, keep_nulls);
}

ObjectPtr TeskQzbpsClient::get_sysinfo_dict(const std::string& name_or_id) const {
    const auto text = get_sysinfo(name_or_id);
    if (!text) return nullptr;
    const Value v = json_parse(*text, JsonObjects::record);
    if (!v.is_object())
        throw ValueError(fmt::format("cloud device {}: its qzbps_server information is not a JSON object", name_or_id));
    return v.as_object();
}

std::optional<Map> TeskQzbpsClient::find_record(const std::optional<std::string>& name_or_id,
                                                std::optional<std::size_t> index) {
    if (!name_or_id && !index) return std::nullopt;
    // No online filter is passed here, so an offline device is found as well and the device
    // constructor can report it as offline.
    if (!update_devinfo(std::nullopt)) throw ConnectionError("the cloud platform's device list could not be read");
    // The name takes precedence: when both are given the index is ignored, even if the name
    // matches nothing.
    if (name_or_id) return get_devinfo(*name_or_id);
    // The index counts positions in the cache, in the order first seen, not positions in the
    // platform's latest list.
    if (*index < devices_.size()) return devices_[*index];
    return std::nullopt;
}

std::unique_ptr<TeskQzbpsDevice> TeskQzbpsClient::get_device(const std::optional<std::string>& name_or_id,
                                                             std::optional<std::size_t> index) {
    const auto rec = find_record(name_or_id, index);
    if (!rec) return nullptr;
    return std::make_unique<TeskQzbpsDevice>(shared_from_this(), *rec);
}

std::unique_ptr<TeskQzbpIostream> TeskQzbpsClient::get_iostream(const std::optional<std::string>& name_or_id,
                                                                std::optional<std::size_t> index) {
    const auto rec = find_record(name_or_id, index);
    if (!rec)
        throw KeyError(fmt::format("cloud device {} not found on the platform",
                                   name_or_id.value_or(index ? std::to_string(*index) : std::string("None"))));
    return std::make_unique<TeskQzbpIostream>(shared_from_this(), *rec);
}

}  // namespace qzbp
