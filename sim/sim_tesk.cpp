/*
 * Answers the cloud's REST calls from tables in memory and passes message bytes on to the hub. A
 * login hands out the token that the other calls must present together with the tenant. A message
 * goes through the hub, and its output is split into the immediate answer and stored entries; a
 * second thread adds the devices' periodic output to the same store, which data queries read. HTTP
 * handlers and that thread run side by side, so the hub, the thing list and the store are used
 * under one mutex once serving has begun, and sleeps happen outside it.
 */
#include "sim_tesk.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>

#include "ovis/ovis_packet.hpp"
#include "protocol/code_tables.hpp"
#include "protocol/frame_codec.hpp"
#include "sim_state.hpp"
#include "toolkit/base64.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/time.hpp"

// last: it pulls in <sys/param.h>, whose isset() macro clashes with names above
#include <httplib.h>

namespace qzbp::sim {

namespace {

constexpr double TICK_MS = 10;
// 1 MiB; the HTTP server refuses a larger request body before a handler sees it.
constexpr std::size_t BODY_MAX = 1u << 20;
constexpr const char* TENANT_ID = "tn-0001";
constexpr const char* INFO_MODEL = "im-qzbps";
constexpr int APP_LOG_EVENT = qz_event_id("APP_LOG_COLLECTOR");

// One kept packet. ts is in milliseconds on the time_now_ms() clock and may lie in the future when
// the device delays its output; data() hides the entry until then.
struct Stored {
    double ts;
    std::string b64;
};

std::string token_make() {
    std::random_device rd;
    // Four draws make 32 hex digits. The cast to 64 bits must come before the shift, because
    // shifting a 32-bit value by 32 is undefined.
    return fmt::format("{:016x}{:016x}", (std::uint64_t{rd()} << 32) | rd(), (std::uint64_t{rd()} << 32) | rd());
}

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// "qzbp_event" for an event frame (application-log events: "qzbp_log"),
// empty for anything else (an answer).
std::string group_of(const Bytes& ovis_packet) {
    // A packet with nothing behind its outer header holds no frame. The empty result means an
    // answer to route(), while tick_loop() files it as "qzbp_event".
    if (ovis_packet.size() <= OVIS_HEADER_LEN) return {};
    const auto h = qz_header_decode(ByteView(ovis_packet).subspan(OVIS_HEADER_LEN));
    if (!h || h->kind != QZ_TRANS_TYPE_EVENT) return {};
    // The id is compared only when the frame has a kind header; an event without one counts as an
    // ordinary event.
    return h->has_kind_header && h->id == APP_LOG_EVENT ? "qzbp_log" : "qzbp_event";
}

}  // namespace

// Holds the hub by reference, so the hub must outlive the platform. The counters are atomic and
// are read without the mutex.
struct SimTeskPlatform::Impl {
    SimOvisHub& hub;
    SimTeskConfig cfg;
    httplib::Server http;
    std::thread http_thread, tick_thread;
    std::atomic<bool> stopping{false};
    // Made once per platform: every successful login returns this same token, and it does not
    // expire.
    std::string token = token_make();
    std::atomic<long> requests{0};
    std::atomic<long> message_count{0};
    std::atomic<long> served{0};

    mutable std::mutex mu;  // the hub and everything below
    std::vector<json> things;
    std::map<std::string, std::size_t> device_of;                             // thing id -> hub index
    std::map<std::string, std::map<std::string, std::deque<Stored>>> stored;  // thing id -> event name -> entries
    std::string last_body;

    Impl(SimOvisHub& h, SimTeskConfig c) : hub(h), cfg(std::move(c)) { build_things(); }

    // Index 0 becomes "1001". The fixed ids from "9001" on stay distinct as long as the hub has at
    // most 8000 devices.
    std::string thing_id(std::size_t i) const { return std::to_string(1001 + i); }
    // tick_loop() relies on this prefix to pick out its own peers and cuts off its five characters
    // to get the id back.
    std::string peer_of(const std::string& id) const { return "tesk:" + id; }

    void build_things() {
        for (std::size_t i = 0; i < hub.size(); ++i) {
            SimDevice& dev = hub.device(i);
            json info = json::parse(dev.service_info());
            // Replaces whatever form service_info() gave with bytes separated by spaces. The whole
            // object is then stored as JSON text inside a string, not as a nested object.
            info["mac"] = sim_mac_text(dev.config().mac, " ");
            things.push_back(json{{"id", thing_id(i)},
                                  {"name", fmt::format("qzbps-sim-{}", i)},
                                  {"third_things_id", dev.sn()},
                                  {"info_model_id", INFO_MODEL},
                                  {"things_type", 1},
                                  {"is_online", true},
                                  {"digital_twin_things_status",
                                   {{"sys", {{"uptime_s", 100}}}, {cfg.fn, {{"qzbps_server", info.dump()}}}}}});
            device_of[thing_id(i)] = i;
        }
        // Adds things that are listed but get no entry in device_of, so a message that gets as far
        // as the device lookup ends in 404.
        auto odd = [&](const std::string& id, const std::string& name, bool online, json status) {
            things.push_back(json{{"id", id},
                                  {"name", name},
                                  {"third_things_id", name},
                                  {"info_model_id", INFO_MODEL},
                                  {"things_type", 1},
                                  {"is_online", online},
                                  {"digital_twin_things_status", std::move(status)}});
        };
        odd("9001", "thermometer", true, {{"env", {{"temp_c", 21.5}}}});
        odd("9002", "offline-qzbps", false,
            {{cfg.fn, {{"qzbps_server", json{{"sn", "OFF1"}, {"mac", "02 51 5a ff 00 01"}}.dump()}}}});
        odd("9003", "bad-mac-qzbps", true,
            {{cfg.fn, {{"qzbps_server", json{{"sn", "BAD1"}, {"mac", "../../02:51"}}.dump()}}}});
        odd("9004", "no-mac-qzbps", true, {{cfg.fn, {{"qzbps_server", json{{"sn", "NOMAC1"}}.dump()}}}});
    }

    // Output of device `id`: answers into `answer` (with the latest due
    // time), events and log records into the store.
    void route(const std::string& id, std::vector<SimOut> outs, Bytes& answer, double& due, double now) {
        const auto it = device_of.find(id);
        if (it == device_of.end()) return;
        const auto& mac = hub.device(it->second).config().mac;
        for (SimOut& o : outs) {
            // The length is capped because first() must not reach past a short packet. A packet
            // whose header does not decode skips the MAC check and is still routed.
            const auto h = ovis_header_decode(ByteView(o.bytes).first(std::min(o.bytes.size(), OVIS_HEADER_LEN)));
            // a query is answered by every device of the hub: only this one's count
            if (h && !std::equal(mac.begin(), mac.end(), h->mac.begin())) continue;
            const std::string group = group_of(o.bytes);
            // With slow_ms at 0, an answer delayed by 5000 ms still belongs to the reply; one
            // delayed by 5001 ms is stored as an event instead and does not hold the reply up.
            if (group.empty() && o.delay_ms <= cfg.slow_ms + 5000) {
                answer.insert(answer.end(), o.bytes.begin(), o.bytes.end());
                // Several answers are joined into one reply, which waits for the slowest: delays
                // of 20 and 300 ms give now + 300.
                due = std::max(due, now + o.delay_ms);
            } else {
                keep(id, group.empty() ? "qzbp_event" : group, now + o.delay_ms, base64_encode(o.bytes));
            }
        }
    }

    // The caller must hold mu. With the default function block, group "qzbp_log" is filed under
    // "qzbp.qzbp_log", the full name a data query has to ask for. Entry 1001 of a queue pushes out
    // the one added first.
    void keep(const std::string& id, const std::string& group, double ts, std::string b64) {
        auto& q = stored[id][cfg.fn + "." + group];
        q.push_back(Stored{ts, std::move(b64)});
        if (q.size() > STORED_MAX) q.pop_front();
    }

    // On false the error reply is already written and the handler must return at once. A wrong
    // token gives 401 before the tenant is looked at.
    bool authorised(const httplib::Request& req, httplib::Response& res, const std::string& tenant) {
        if (req.get_header_value("Authorization") != "Bearer " + token) {
            reply(res, 401, {{"code", 401}, {"message", "not logged in"}});
            return false;
        }
        if (tenant != TENANT_ID) {
            reply(res, 403, {{"code", 403}, {"message", "another tenant"}});
            return false;
        }
        return true;
    }

    // The page asked for (from 1; 1 when absent or not a number), within reason.
    static std::size_t current_page(const httplib::Request& req) {
        // atol() yields 0 for an absent or non-numeric value, which the clamp lifts to 1. The
        // upper bound keeps the skip count small: at most 99999 * 100 entries.
        return static_cast<std::size_t>(
            std::clamp<long>(std::atol(req.get_param_value("current_page").c_str()), 1, 100000));
    }

    void login(const httplib::Request& req, httplib::Response& res) {
        json body = json::parse(req.body, nullptr, false);
        // A body that does not parse comes back as a discarded value, not an exception.
        // is_object() has to be tested first, since value() throws on anything but an object.
        if (!body.is_object() || body.value("type", 0) != 1 || body.value("username", "") != cfg.user ||
            body.value("password", "") != cfg.password) {
            reply(res, 401, {{"code", 401}, {"message", "wrong user or password"}});
            return;
        }
        reply(res, 200, {{"tenant_id", TENANT_ID}, {"token", token}});
    }

    void list(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res, req.matches[1])) return;
        const std::size_t page_size = std::clamp<long>(std::atol(req.get_param_value("page_size").c_str()), 1, 100);
        // Without the parameter both kinds are listed; any value other than "1" asks for the
        // offline things.
        const bool filter = req.has_param("is_online");
        const bool online = req.get_param_value("is_online") == "1";
        const std::size_t page = current_page(req);
        json out = json::array();
        std::lock_guard lock(mu);
        // total goes on counting after the page is full. With six matching things, page 2 of size
        // 4 skips four, returns two and reports a total of 6.
        std::size_t skip = (page - 1) * page_size, total = 0;
        for (const json& t : things) {
            if (filter && t["is_online"].get<bool>() != online) continue;
            ++total;
            if (skip > 0) --skip;
            else if (out.size() < page_size) out.push_back(t);
        }
        reply(res, 200, {{"list", out}, {"current_page", page}, {"page_size", page_size}, {"total", total}});
    }

    void thing(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res, req.matches[1])) return;
        std::lock_guard lock(mu);
        for (const json& t : things)
            if (t["id"] == req.matches[2].str()) return reply(res, 200, t);
        reply(res, 404, {{"code", 404}, {"message", "no such thing"}});
    }

    void message(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res, req.matches[1])) return;
        const std::string id = req.matches[2];
        // Every authorised message takes a number, even one rejected further down, so malformed
        // messages also move the result_false_every count on.
        const long n = ++message_count;
        const double timeout = std::clamp(std::atof(req.get_param_value("timeout").c_str()), 0.0, 60000.0);
        {
            std::lock_guard lock(mu);
            // Kept before any check, so last_message_body() also shows a body that is then
            // refused. The lock ends with this block; held over the sleep below, it would stall
            // the tick thread and the other handlers.
            last_body = req.body;
        }
        if (cfg.slow_ms > 0) sleep_ms(cfg.slow_ms);
        auto answer_with = [&](const json& data) {
            // "messages" is itself JSON text, so the device's result sits one parse deeper than
            // the reply.
            const json messages{{"list", json::array({json{{"data", data}}})}};
            reply(res, 200, {{"code", 0}, {"messages", messages.dump()}});
        };
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("payload") || body.value("things_id", "") != id)
            return reply(res, 400, {{"code", 400}, {"message", "bad message body"}});
        const json& p = body["payload"];
        // The payload may be an object or a string holding JSON text. Text that does not parse
        // fails the is_object() test below and gives 400.
        const json payload = p.is_string() ? json::parse(p.get<std::string>(), nullptr, false) : p;
        // The order matters: [] on a const object requires the key to exist, so each contains()
        // comes before the access it protects.
        if (!payload.is_object() || payload.value("operation_name", "") != cfg.fn + ".qzbp_req" ||
            !payload.contains("operation_params") || !payload["operation_params"].is_object() ||
            !payload["operation_params"].contains("base64") || !payload["operation_params"]["base64"].is_string())
            return reply(res, 400, {{"code", 400}, {"message", "bad payload"}});
        Bytes request;
        try {
            request = base64_decode(payload["operation_params"]["base64"].get<std::string>());
        } catch (const std::exception& e) {
            // Undecodable base64 is reported as a failed result under status 200, unlike the
            // malformed bodies above.
            return answer_with({{"result", false}, {"msg", e.what()}});
        }
        if (cfg.result_false_every > 0 && n % cfg.result_false_every == 0)
            return answer_with({{"result", false}, {"msg", "device busy"}});

        Bytes answer;
        const double now = time_now_ms();
        double due = now;
        {
            std::lock_guard lock(mu);
            if (!device_of.count(id))
                return reply(res, 404, {{"code", 404}, {"message", "no device behind this thing"}});
            // The lock covers both the hub call and the sorting of its output, so the tick thread
            // cannot enter the hub in between.
            route(id, hub.on_bytes(peer_of(id), request), answer, due, now);
        }
        // Time already spent counts towards the delay: 300 ms due with 20 ms gone leaves 280. With
        // no answer for the reply, due is still now, so the result is true with empty data and no
        // wait.
        const double wait = due - time_now_ms();
        // An absent timeout is 0, so any remaining wait fails at once. The device has already
        // handled the request by then; only its answer is dropped.
        if (wait > timeout) {
            sleep_ms(timeout);
            return answer_with({{"result", false}, {"msg", "device timeout"}});
        }
        if (wait > 0) sleep_ms(wait);
        answer_with({{"result", true}, {"msg", base64_encode(answer)}});
    }

    void data(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res, req.matches[1])) return;
        // The third group, because this path also carries the information model before the thing.
        const std::string id = req.matches[3];
        const double begin = std::atof(req.get_param_value("begin_time").c_str());
        // A missing end_time leaves the range open; a missing begin_time reads as 0.
        const double end = req.has_param("end_time") ? std::atof(req.get_param_value("end_time").c_str()) : 1e300;
        const std::size_t page_size = std::clamp<long>(std::atol(req.get_param_value("page_size").c_str()), 1, 100);
        const std::string name = req.get_param_value("event_name");
        const std::size_t page = current_page(req);
        const double now = time_now_ms();
        json out = json::array();
        std::lock_guard lock(mu);
        const auto dev = stored.find(id);
        if (dev != stored.end()) {
            const auto q = dev->second.find(name);
            if (q != dev->second.end()) {
                // newest first, page by page
                std::size_t skip = (page - 1) * page_size;
                for (auto it = q->second.rbegin(); it != q->second.rend() && out.size() < page_size; ++it) {
                    // Entries not yet due or outside the inclusive range are passed over before
                    // the skip count, so pages are made up of visible entries only.
                    if (it->ts > now || it->ts < begin || it->ts > end) continue;
                    if (skip > 0) {
                        --skip;
                        continue;
                    }
                    out.push_back(json{{"event_name", name},
                                       {"timestamp", static_cast<long long>(it->ts)},
                                       {"data", {{"base64", it->b64}}}});
                }
            }
        }
        served += static_cast<long>(out.size());
        reply(res, 200, {{"list", out}, {"current_page", page}, {"page_size", page_size}});
    }

    void tick_loop() {
        while (!stopping) {
            const double now = time_now_ms();
            {
                std::lock_guard lock(mu);
                // unsolicited output is stored whatever it is
                for (auto& [peer, out] : hub.tick(now)) {
                    // rfind() with position 0 tests the prefix alone. Output for peers without it
                    // is not stored.
                    if (peer.rfind("tesk:", 0) != 0) continue;
                    const std::string id = peer.substr(5);
                    const std::string group = group_of(out.bytes);
                    if (device_of.count(id))
                        keep(id, group.empty() ? "qzbp_event" : group, now + out.delay_ms, base64_encode(out.bytes));
                }
            }
            // Sleeps with the lock released, which gives the handlers their turn at the hub.
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(TICK_MS)));
        }
    }
};

SimTeskPlatform::SimTeskPlatform(SimOvisHub& hub, SimTeskConfig cfg) {
    if (cfg.password.empty()) throw ValueError("the fake cloud platform needs an account password");
    impl_ = std::make_unique<Impl>(hub, std::move(cfg));
    // The handlers below capture this reference. It stays valid because the Impl lives on the heap
    // and owns the server that holds them.
    Impl& m = *impl_;
    m.http.set_payload_max_length(BODY_MAX);
    m.http.set_tcp_nodelay(true);  // headers and body go out at once, not one delayed-ACK apart
    m.http.set_pre_routing_handler([&m](const httplib::Request&, httplib::Response& res) {
        // Counts every request that arrives, whatever its path or token. With status_500_every at
        // 4, requests 4 and 8 fail here and reach no handler.
        const long n = ++m.requests;
        if (m.cfg.status_500_every > 0 && n % m.cfg.status_500_every == 0) {
            reply(res, 500, {{"code", 500}, {"message", "internal error"}});
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    m.http.Post("/v1/control/sessions/tenant-manager",
                [&m](const httplib::Request& q, httplib::Response& r) { m.login(q, r); });
    // Each group matches a single path segment and the pattern must fit the whole path, so this
    // route does not catch the single-thing path below.
    m.http.Get(R"(/v1/things/tenants/([^/]+)/things)",
               [&m](const httplib::Request& q, httplib::Response& r) { m.list(q, r); });
    m.http.Get(R"(/v1/things/tenants/([^/]+)/things/([^/]+))",
               [&m](const httplib::Request& q, httplib::Response& r) { m.thing(q, r); });
    m.http.Post(R"(/v1/out-wrapper/tenants/([^/]+)/things/([^/]+)/sync-message)",
                [&m](const httplib::Request& q, httplib::Response& r) { m.message(q, r); });
    m.http.Get(R"(/v1/data-mgmt/tenants/([^/]+)/info-model/([^/]+)/things/([^/]+)/data/?)",
               [&m](const httplib::Request& q, httplib::Response& r) { m.data(q, r); });
}

SimTeskPlatform::~SimTeskPlatform() { stop(); }

void SimTeskPlatform::start() {
    Impl& m = *impl_;
    // loop-back only: the fake platform is never reachable from outside
    port_ = m.cfg.port > 0 ? (m.http.bind_to_port("127.0.0.1", m.cfg.port) ? m.cfg.port : -1)
                           : m.http.bind_to_any_port("127.0.0.1");
    // Both ways of binding give a non-positive port on failure. Throwing here, before the threads
    // exist, leaves nothing to join.
    if (port_ <= 0) throw ConnectionError(fmt::format("cannot listen on 127.0.0.1:{}", m.cfg.port));
    m.http_thread = std::thread([&m] { m.http.listen_after_bind(); });
    m.tick_thread = std::thread([&m] { m.tick_loop(); });
    print_info(fmt::format("qzbps-sim: cloud platform on {}", base_url()));
}

void SimTeskPlatform::stop() {
    if (!impl_) return;
    // Set before the joins, or the tick thread would never end. Joining the HTTP thread also waits
    // for handlers still running, including a message asleep in its delay.
    impl_->stopping = true;
    impl_->http.stop();
    // joinable() lets stop() run again, as it does when the destructor follows run(), and also
    // without a start().
    if (impl_->http_thread.joinable()) impl_->http_thread.join();
    if (impl_->tick_thread.joinable()) impl_->tick_thread.join();
}

void SimTeskPlatform::run(double run_ms) {
    start();
    // 0 stands for no limit. The loop looks every 50 ms, so the run may last slightly longer than
    // asked.
    const double end = run_ms > 0 ? time_now_ms() + run_ms : 0;
    while (!interrupt_requested() && (end == 0 || time_now_ms() < end))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop();
}

std::string SimTeskPlatform::last_message_body() const {
    std::lock_guard lock(impl_->mu);
    // The copy for the caller is made while the lock is still held.
    return impl_->last_body;
}

long SimTeskPlatform::messages() const { return impl_->message_count; }
long SimTeskPlatform::entries_served() const { return impl_->served; }

void SimTeskPlatform::store(std::size_t index, const std::string& group, const Bytes& bytes, double age_ms) {
    std::lock_guard lock(impl_->mu);
    // An age of 5000 dates the entry five seconds back. The group is given without the function
    // block, which keep() puts in front.
    impl_->keep(impl_->thing_id(index), group, time_now_ms() - age_ms, base64_encode(bytes));
}

}  // namespace qzbp::sim
