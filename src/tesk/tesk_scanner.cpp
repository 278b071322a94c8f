/*
 * Runs the cloud scan on its own thread: it logs in, walks the client's device iterator and turns
 * each record with a usable MAC into a server record for the manager. tesk_scan_start prepares the
 * shared ScanInfo and hands scan_thread to the manager. Login has to succeed before the iterator
 * is used; a failure there is stored in the ScanInfo and ends the scan.
 */
#include "tesk/tesk_scanner.hpp"

#include <fmt/format.h>

#include <cctype>

#include "discovery/qzbp_manager.hpp"
#include "discovery/scan_records.hpp"
#include "tesk/tesk_qzbps_client.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/failure_guard.hpp"
#include "toolkit/console_text.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"
#include "toolkit/text.hpp"
#include "toolkit/url_mask.hpp"
#include "toolkit/time.hpp"

namespace qzbp {

namespace {

constexpr double STOP_MARGIN_MS = 20;

std::map<std::string, std::string> proxies_of(const ScanItf& itf) {
    std::map<std::string, std::string> out;
    const Value& p = itf.fields.attr("_proxies");
    if (p.is_map())
        for (const auto& [k, v] : p.as_map())
            if (v.is_str()) out[k] = v.as_str();
    return out;
}

void scan_thread(QzbpManager& mgr, ScanInfo& si) {
    ScanItf& itf = *si.itf;
    std::shared_ptr<TeskQzbpsClient> client;
    try {
        client = TeskQzbpsClient::create(itf.fields.get_str("url"), itf.fields.get_str("_username"),
                                         itf.fields.get_str("_password"), proxies_of(itf));
        if (!client->is_auth)
            throw ConnectionError("the cloud platform refused the login: " +
                                  (client->login_failure.empty() ? std::string("?") : client->login_failure));
    } catch (const std::exception& e) {
        // The message may contain the platform URL, so a password in it is masked before the text
        // is stored.
        si.failed(mask_url_password(e.what()));
        print_warn(fmt::format("{} TeskItf.on_init failed! \n", si.name), failure_report(e));
        return;
    }
    // Set only after a successful login, so a refused one leaves it untouched.
    si.looked = true;
    except_wrapper([&] {
        const auto left = [&] { return expire_delta(si.thread->end_ms().value_or(0)); };
        auto it = client->devinfo_iter(si.timeout_ms);
        std::size_t index = 0;
        while (auto rec = it.next()) {
            // Checked after a record was fetched, so the record in hand is dropped when a limit is
            // reached or less than 20 ms remain.
            if (si.count >= si.max || mgr.scan_full() || si.thread->expired() || left() < STOP_MARGIN_MS) break;
            const Value* third = rec->find("third_things_id");
            if (!third || third->is_null()) continue;
            const std::string devid = tesk_id_text(*third);
            // The iterator took this record from the client's cache, so the lookup by the same id
            // needs no further request.
            const ObjectPtr sysinfo = client->get_sysinfo_dict(devid);
            const Value mac = sysinfo ? sysinfo->attr("mac") : Value();
            if (!mac.is_str() || !mac_text_valid(mac.as_str())) {
                print_info(fmt::format("cloud device {}: no usable \"mac\" in its system information, not recorded",
                                       device_text(devid)));
                continue;
            }
            // The MAC is passed on separately below. The object was parsed anew for this call, so
            // erasing the key leaves the client's cache unchanged.
            sysinfo->erase("mac");
            DataObject trans = itf.get_trans();
            trans.set("tesk_devid", devid);
            trans.set("itf_repr", "TeskItf(" + devid + ")");
            const DataObject server = make_server_info(make_device_info(sysinfo, mac.as_str()), std::move(trans));
            print_info(
                fmt::format("found ovis device[{}]: mac=({}) in TeskItf({})", index, mac.as_str(), device_text(devid)));
            if (can_print(LEVEL_INFO))
                print_info("ovis service info: " +
                           json_console_text(json_dumps(masked_record(Value(server.copy())), {.indent = 4})));
            print_flush();
            // Counts recorded devices only; those skipped above do not use up a number.
            ++index;
            mgr.record(si, server);
        }
        print_info(fmt::format("Thread({}) completed", si.name));
        print_flush();
    });
}

}  // namespace

// Blanks are skipped only where a pair could start: "0a 22" holds two pairs, but "0 a22" fails
// because the second character of the pair is a blank. Separators such as ":" fail too, and an
// empty text has no pairs and is refused.
bool mac_text_valid(std::string_view text) {
    int pairs = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // The cast is needed because std::isxdigit is undefined for negative char values.
        if (i + 1 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return false;
        i += 2;
        ++pairs;
    }
    return pairs == 6;
}

void tesk_scan_start(QzbpManager& mgr, std::shared_ptr<ScanItf> itf) {
    auto si = std::make_shared<ScanInfo>();
    si->itf = std::move(itf);
    // The manager is captured by reference and must outlive the thread.
    mgr.custom_scan_thread_init(si, [&mgr](ScanInfo& s) { scan_thread(mgr, s); });
}

}  // namespace qzbp
