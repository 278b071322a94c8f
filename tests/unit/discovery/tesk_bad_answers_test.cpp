// The cloud client against a platform that answers badly: bodies that are
// not JSON, lack fields, are huge or carry invalid base64, and a platform
// that does not answer at all. Every case is a clear failure, never a crash
// or a hang. The platform here is a canned HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../toolkit/print_capture.hpp"
#include "tesk/tesk_qzbps_client.hpp"
#include "tesk/tesk_qzbps_device.hpp"
#include "tesk/tesk_settings.hpp"
#include "toolkit/time.hpp"

// last: it pulls in <sys/param.h>, whose isset() macro clashes with names above
#include <httplib.h>

namespace qzbp {
namespace {

const std::string LOGIN_OK = R"({"tenant_id": "t1", "token": "tok"})";

// Answers each of the five calls with the body set for it.
class CannedPlatform {
public:
    CannedPlatform() {
        auto answer = [this](const char* call) {
            return [this, call](const httplib::Request&, httplib::Response& res) {
                std::string body;
                int status = 200;
                double delay = 0;
                {
                    std::lock_guard lock(mu_);
                    times_[call].push_back(time_now_ms());
                    body = bodies_[call];
                    status = statuses_.count(call) ? statuses_[call] : 200;
                    delay = delay_ms_;
                }
                for (const double end = time_now_ms() + delay; !stopping_ && time_now_ms() < end;) sleep_ms(20);
                res.status = status;
                res.set_content(body, "application/json");
            };
        };
        http_.Post("/v1/control/sessions/tenant-manager", answer("login"));
        http_.Get(R"(/v1/things/tenants/t1/things)", answer("list"));
        http_.Post(R"(/v1/out-wrapper/tenants/t1/things/([^/]+)/sync-message)", answer("message"));
        http_.Get(R"(/v1/data-mgmt/tenants/t1/info-model/([^/]+)/things/([^/]+)/data/)", answer("data"));
        set("login", LOGIN_OK);
        port_ = http_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { http_.listen_after_bind(); });
    }
    ~CannedPlatform() {
        stopping_ = true;
        http_.stop();
        thread_.join();
    }
    void set(const char* call, std::string body, int status = 200) {
        std::lock_guard lock(mu_);
        bodies_[call] = std::move(body);
        statuses_[call] = status;
    }
    void delay(double ms) {
        std::lock_guard lock(mu_);
        delay_ms_ = ms;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // When each request of `call` arrived (time_now_ms), in order.
    std::vector<double> times(const char* call) {
        std::lock_guard lock(mu_);
        return times_[call];
    }

private:
    httplib::Server http_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::map<std::string, std::string> bodies_;
    std::map<std::string, int> statuses_;
    std::map<std::string, std::vector<double>> times_;
    double delay_ms_ = 0;
};

Map online_record() {
    return Map{{"id", "d1"},       {"name", "dev"},     {"third_things_id", "D1"}, {"info_model_id", "im"},
               {"things_type", 1}, {"is_online", true}, {"_custom_fn", "qzbp"}};
}

std::string big_body() { return R"({"list": [")" + std::string(TESK_MAX_BODY + 10, 'x') + R"("]})"; }

TEST(TeskBadAnswers, LoginAnswersThatAreNotALogin) {
    CannedPlatform p;
    for (const char* body : {"not json", "[]", R"({"tenant_id": "t1"})", R"({"token": ""})", "{}"}) {
        p.set("login", body);
        EXPECT_FALSE(TeskQzbpsClient::create(p.url(), "u", "pw")->is_auth) << body;
    }
    p.set("login", LOGIN_OK, 500);
    EXPECT_FALSE(TeskQzbpsClient::create(p.url(), "u", "pw")->is_auth);
}

TEST(TeskBadAnswers, DeviceListsThatAreNotAList) {
    CannedPlatform p;
    auto c = TeskQzbpsClient::create(p.url(), "u", "pw");
    ASSERT_TRUE(c->is_auth);
    for (const std::string& body :
         {std::string("<html>"), std::string(R"({"list": 5})"), std::string("{}"), big_body()}) {
        p.set("list", body);
        EXPECT_FALSE(c->update_devinfo()) << body.substr(0, 20);
    }
    // more things than asked for: only the first page's worth is taken
    std::string many = R"({"list": [)";
    for (int i = 0; i < 100; ++i)
        many += std::string(i ? ", " : "") + R"({"id": ")" + std::to_string(i) +
                R"(", "name": "n", "is_online": 1, "digital_twin_things_status": {"f": {"qzbps_server": "{}"}}})";
    p.set("list", many + "]}");
    ASSERT_TRUE(c->update_devinfo());
    EXPECT_EQ(c->devices().size(), 20u);
}

TEST(TeskBadAnswers, MessageAnswersThatCarryNoBytes) {
    CannedPlatform p;
    auto c = TeskQzbpsClient::create(p.url(), "u", "pw");
    TeskQzbpsDevice d(c, online_record());
    const std::string ok_reply = R"({"messages": "{\"list\": [{\"data\": {\"result\": true, \"msg\": \"AQID\"}}]}"})";
    p.set("message", ok_reply);
    EXPECT_EQ(d.send_req(Bytes{1}), (Bytes{1, 2, 3}));
    CapturedLines lines;
    for (const std::string& body : {
             std::string("not json"),
             std::string(R"({"messages": 5})"),
             std::string(R"({"messages": "{\"list\": []}"})"),
             std::string(R"({"messages": "{not json"})"),
             std::string(R"({"messages": "{\"list\": [{\"data\": 7}]}"})"),
             std::string(R"({"messages": "{\"list\": [{\"data\": {\"result\": \"true\", \"msg\": \"AQID\"}}]}"})"),
             std::string(R"({"messages": "{\"list\": [{\"data\": {\"result\": true, \"msg\": \"A=QI\"}}]}"})"),
             std::string(R"({"messages": "{\"list\": [{\"data\": {\"result\": true}}]}"})"),
             big_body(),
         }) {
        p.set("message", body);
        EXPECT_FALSE(d.send_req(Bytes{1})) << body.substr(0, 60);
    }
    EXPECT_FALSE(lines.with("larger than").empty());
    p.set("message", ok_reply, 500);
    EXPECT_FALSE(d.send_req(Bytes{1}));
}

TEST(TeskBadAnswers, StoredDataThatCannotBeRead) {
    CannedPlatform p;
    auto c = TeskQzbpsClient::create(p.url(), "u", "pw");
    TeskQzbpsDevice d(c, online_record());
    for (const std::string& body : {
             std::string("not json"),
             std::string(R"({"list": {}})"),
             std::string(R"({"list": [{"event_name": "qzbp.qzbp_event", "data": {"base64": "!!!!"}}]})"),
             std::string(R"({"list": [{"event_name": "other", "data": {"base64": "AQ=="}}]})"),
             std::string(R"({"list": [{"event_name": "qzbp.qzbp_event"}]})"),
         }) {
        p.set("data", body);
        EXPECT_FALSE(d.get_qzbp_event(10)) << body;
        EXPECT_EQ(d.queued_events(), 0u);
    }
    p.set("data", R"({"list": [{"event_name": "qzbp.qzbp_event", "data": "{\"base64\": \"BQY=\"}"}]})");
    EXPECT_EQ(d.get_qzbp_event(10), (Bytes{5, 6}));
}

// What the platform answers reaches the error blocks with its control
// characters escaped: a body cannot retitle or clear the user's terminal.
TEST(TeskBadAnswers, AnswerTextInErrorBlocksIsEscaped) {
    const std::string hostile = "SN1\x1b]0;TITLE\x07\x1b[2J";
    CannedPlatform p;
    auto c = TeskQzbpsClient::create(p.url(), "u", "pw");
    TeskQzbpsDevice d(c, online_record());
    const std::string esc = R"(\u001b]0;TITLE\u0007\u001b[2J)";
    struct Case {
        const char* call;
        std::string body;
    };
    const std::vector<Case> cases{
        {"message", "not json " + hostile},
        {"message", R"({"messages": "{\"list\": [{\"data\": {\"result\": \")" + esc + R"(\"}}]}"})"},
        {"message", R"({"messages": "{\"list\": [{\"data\": {\"result\": true, \"msg\": \")" + esc + R"(\"}}]}"})"},
        {"data", "not json " + hostile},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.body);
        CapturedLines lines;
        p.set(k.call, k.body);
        if (std::string(k.call) == "message") EXPECT_FALSE(d.send_req(Bytes{1}));
        else EXPECT_FALSE(d.get_qzbp_event(10));
        const auto all = lines.with("");
        EXPECT_FALSE(all.empty());
        for (const auto& line : all) EXPECT_EQ(line.find_first_of("\x1b\x07"), std::string::npos) << line;
        EXPECT_FALSE(lines.with("TITLE").empty());
    }
}

// A stored-data answer that cannot be read keeps the poll's pause: the
// stream's reads never turn into a tight loop of platform requests.
TEST(TeskBadAnswers, AnUnreadableStoredDataAnswerKeepsThePause) {
    CannedPlatform p;
    auto c = TeskQzbpsClient::create(p.url(), "u", "pw");
    TeskQzbpsDevice d(c, online_record());
    for (const int status : {200, 500}) {
        p.set("data", "not json", status);
        const std::size_t before = p.times("data").size();
        constexpr int POLLS = 2;
        for (int i = 0; i < POLLS; ++i) {
            EXPECT_FALSE(d.get_qzbp_event(10));
            EXPECT_FALSE(d.get_qzbp_log(10));
        }
        // one request per poll, and each failed poll paused before the next
        // (a pause is a lower bound on the gap, whatever the machine's load)
        const std::vector<double> t = p.times("data");
        ASSERT_EQ(t.size() - before, 2u * POLLS) << status;
        for (std::size_t i = before + 1; i < t.size(); ++i)
            EXPECT_GE(t[i] - t[i - 1], TeskQzbpsDevice::POLL_PAUSE_MS - 50) << status << " request " << i;
    }
}

TEST(TeskBadAnswers, ASilentPlatformEndsTheCallAtItsTimeLimit) {
    CannedPlatform p;
    auto c = TeskQzbpsClient::create(p.url(), "u", "pw");
    p.delay(60000);
    const double start = time_now_ms();
    const HttpResponse r = c->send_message("{}", 0, Value("im"), Value("d1"), Value(1), Value("D1"), 100);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.error.find("Timeout"), std::string::npos) << r.error;
    EXPECT_LT(time_now_ms() - start, 30000);  // a hang guard, not a speed check
}

TEST(TeskBadAnswers, HttpsIsVerifiedAndNeverSilentlyPlain) {
    CannedPlatform p;
    // the canned platform speaks plain HTTP: an https:// URL to it fails the
    // TLS handshake instead of falling back
    std::string url = p.url();
    url.replace(0, 4, "https");
    auto c = TeskQzbpsClient::create(url, "u", "pw");
    EXPECT_FALSE(c->is_auth);
    // a CA file that does not exist is an error too, not a skipped check
    TeskSession s({}, "/nonexistent/ca.pem");
    const HttpResponse r = s.get("https://127.0.0.1:1/");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());
}

}  // namespace
}  // namespace qzbp
