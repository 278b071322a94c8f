// The client's core: login state, keep-alive cadence, event waiting, the
// failure guard, the answer decoders and the application-log settings.
#include <gtest/gtest.h>

#include "../toolkit/print_capture.hpp"
#include "client/qzbp_client_app.hpp"
#include "../../support/scripted_client.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/wbuffer.hpp"

namespace qzbp::test {
namespace {

using Core = ScriptedClient;

// Drives the core client over a scripted stream and checks the exact payloads it sends, how each
// status moves the login flag, and what becomes of events, lost answers and malformed data.
// Expected AUTH payloads are built here as a code, further numbers and, if with_text is set, a
// text; that flag tells an absent text from an empty one. Most tests set script first, then
// construct a client and compare requests with its state. Where time matters it is passed to
// run_step, counted from the last send.
Bytes auth_payload(std::uint32_t code, std::initializer_list<std::uint32_t> nums, std::string_view text = {},
                   bool with_text = false) {
    WBuffer w;
    w.write_uint32(code);
    for (auto n : nums) w.write_uint32(n);
    if (with_text) w.write_str(text);
    return w.data;
}

TEST_F(Core, LoginSendsCodeKeepAliveAndPasswordAndSetsTheState) {
    script = [](const Request& r, MemoryIostream& s) { s.feed(answer_to(r)); };
    QzbpClientApp client(stream, &args);
    // Construction alone sends nothing; the first request comes from req_login.
    EXPECT_TRUE(requests.empty());
    EXPECT_FALSE(client.is_login());
    ASSERT_TRUE(client.req_login("pw", 45));
    EXPECT_TRUE(client.is_login());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].name, "AUTH");
    EXPECT_TRUE(requests[0].isset);
    EXPECT_EQ(requests[0].payload, auth_payload(0, {45}, "pw", true));

    ASSERT_TRUE(client.req_change_password("new"));
    // Code 2 keeps the number field that login uses for the keep-alive time, filled with 0.
    EXPECT_EQ(requests[1].payload, auth_payload(2, {0}, "new", true));
    EXPECT_TRUE(client.is_login());
    ASSERT_TRUE(client.req_logout());
    // Logout is the code alone, with neither number nor text.
    EXPECT_EQ(requests[2].payload, auth_payload(1, {}));
    EXPECT_FALSE(client.is_login());
}

TEST_F(Core, LoginStatusesDecideTheLoginState) {
    // One refused login per row. Statuses -3 and -6 clear the flag, while -5 and -1 leave it as it
    // was; the two -5 rows start from both states to show that it is neither cleared nor set.
    struct Case {
        std::int32_t status;
        bool before;
        bool after;
    };
    for (const Case c : {Case{-3, true, false}, Case{-6, true, false}, Case{-5, true, true}, Case{-5, false, false},
                         Case{-1, true, true}}) {
        SCOPED_TRACE(c.status);
        CapturedLines lines;
        std::int32_t status = 0;
        // Captures status by reference, so the same script accepts the preparing login and then
        // refuses the one under test. For the first row: 0 sets the flag, then -3 clears it.
        script = [&](const Request& r, MemoryIostream& s) { s.feed(answer_to(r, status)); };
        QzbpClientApp client(stream, &args);
        if (c.before) {
            ASSERT_TRUE(client.req_login("pw", 30));
        }
        status = c.status;
        // Reset so that the value checked below can only come from the refused login.
        last_error_status = 0;
        EXPECT_FALSE(client.req_login("bad", 30));
        EXPECT_EQ(client.is_login(), c.after);
        EXPECT_EQ(last_error_status.load(), c.status);
        if (c.status == -3) {
            EXPECT_EQ(lines.with("status: -3 (PSW: 登录密码错误)").size(), 1u);
        }
    }
}

TEST_F(Core, IsLoginAndKeepAliveFollowTheStatus) {
    std::int32_t status = 0;
    script = [&](const Request& r, MemoryIostream& s) { s.feed(answer_to(r, status)); };
    QzbpClientApp client(stream, &args);
    // Asking the device also updates the local flag, here from false to true without any login.
    EXPECT_TRUE(client.req_is_login());
    EXPECT_TRUE(client.is_login());
    EXPECT_EQ(requests.back().payload, auth_payload(3, {}));
    status = QZBP_STATUS_NO_AUTH;
    EXPECT_FALSE(client.req_is_login());
    EXPECT_FALSE(client.is_login());

    status = 0;
    // Returns the device's status itself, so 0 means success, unlike the bool operations around
    // it.
    EXPECT_EQ(client.req_keep_alive(12), 0);
    EXPECT_TRUE(client.is_login());
    EXPECT_EQ(requests.back().payload, auth_payload(4, {12}));
    status = QZBP_STATUS_NO_AUTH;
    EXPECT_EQ(client.req_keep_alive(12), QZBP_STATUS_NO_AUTH);
    EXPECT_FALSE(client.is_login());

    // A lost answer: false and -1, without the guard's report.
    CapturedLines lines;
    // From here on no request is answered. These two operations turn the timeout into a plain
    // result themselves, so the guard's "raised in" line must not appear.
    script = nullptr;
    EXPECT_FALSE(client.req_is_login());
    EXPECT_EQ(client.req_keep_alive(12), -1);
    EXPECT_TRUE(lines.with("raised in").empty());
}

TEST_F(Core, KeepAliveOnlyAfterTheIntervalOfSilence) {
    script = [](const Request& r, MemoryIostream& s) { s.feed(answer_to(r)); };
    args.set("keep_alive", Value(30));
    args.set("keep_alive_interval", Value(27));
    QzbpClientApp client(stream, &args);
    ASSERT_TRUE(client.req_login("pw", 30));
    // The cadence counts from the last frame sent. Taking that time as the base lets the test
    // choose the silence exactly, without sleeping.
    const double last = client.comm().last_send_time_ms();
    requests.clear();

    // The interval is 27 s: 26000 ms is still too early, 28000 ms is past it.
    client.run_step(last + 26000);
    EXPECT_TRUE(requests.empty());
    client.run_step(last + 28000);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].payload, auth_payload(4, {30}));

    ASSERT_TRUE(client.req_logout());
    requests.clear();
    // Read again, because the logout was itself a send. Even 60 s of silence gives no keep-alive
    // once logged out.
    client.run_step(client.comm().last_send_time_ms() + 60000);
    EXPECT_TRUE(requests.empty());
}

TEST_F(Core, DestroyLogsOutOnlyWhenLoggedIn) {
    script = [](const Request& r, MemoryIostream& s) { s.feed(answer_to(r)); };
    {
        // Never logged in, so destroy has nothing to undo on the device.
        QzbpClientApp client(stream, &args);
        client.destroy();
        EXPECT_TRUE(requests.empty());
    }
    QzbpClientApp client(stream, &args);
    ASSERT_TRUE(client.req_login("pw", 30));
    requests.clear();
    client.destroy();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].payload, auth_payload(1, {}));
    EXPECT_FALSE(client.is_login());
}

TEST_F(Core, EventWaitQueuesAppLogFramesAndDropsOthers) {
    CapturedLines lines;
    // The last argument is the capacity of the log queue; 2 is one less than the number of log
    // frames fed below.
    QzbpClientApp client(stream, &args, nullptr, 2);
    const Bytes log1 = event_frame(15000, to_bytes("a"));
    const Bytes log2 = event_frame(15000, to_bytes("b"));
    const Bytes log3 = event_frame(15000, to_bytes("c"));
    stream.feed(log1);
    // Neither an application-log event nor the awaited one, so the wait drops it with a message.
    stream.feed(event_frame(3072, Bytes(144)));
    stream.feed(log2);
    stream.feed(log3);
    stream.feed(event_of("TEST", status_payload(0)));
    // The wait reads past everything queued before the TEST event. The third log frame finds the
    // queue full and pushes out the first.
    const auto frame = client._event_recv("TEST", 2000);
    ASSERT_TRUE(frame);
    // The event id is a little-endian 16-bit value at byte 8 of the frame.
    EXPECT_EQ(load_le16(frame->data() + 8), 3);
    EXPECT_EQ(lines.with("drop: evt.id(3072) != TEST(3)").size(), 1u);
    EXPECT_EQ(lines.with("drop: evt.id(15000)").size(), 0u);
    // Capacity 2: the oldest of the three was dropped, with a warning.
    ASSERT_EQ(client.log_queue().size(), 2u);
    EXPECT_EQ(lines.with("log_queue full").size(), 1u);
    // The queue keeps whole frames, so the entry equals the bytes that were fed, not just their
    // payload.
    EXPECT_EQ(*client.log_queue().pop()->read_all(), log2);
    EXPECT_EQ(*client.log_queue().pop()->read_all(), log3);
}

TEST_F(Core, EventWaitLimits) {
    QzbpClientApp client(stream, &args);
    stream.feed(event_of("TEST", status_payload(0)));
    // A zero timeout gives up before reading, even though a matching event is waiting.
    EXPECT_FALSE(client._event_recv("TEST", 0));
    EXPECT_EQ(stream.available(), 18u);                                                           // nothing was read
    EXPECT_THROW(client._event_recv(EvtName(std::string_view("NO_SUCH_EVENT")), 100), KeyError);  // a run-time name
    // The TEST event is still in the stream and would satisfy the next wait, which has to run out.
    stream.flush_input();
    EXPECT_FALSE(client._event_recv("TEST", 150));
}

TEST_F(Core, GuardReportsALostAnswerAndGivesFalse) {
    CapturedLines lines;
    QzbpClientApp client(stream, &args);
    // Nothing answers here. The guard turns the TimeoutError into an empty result and names the
    // operation in its report.
    EXPECT_FALSE(client.req_get_sn());
    EXPECT_FALSE(client.req_logout());
    const auto reports = lines.with("TimeoutError: SN: no answer from the device");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(lines.with("raised in QzbpClientApp::req_get_sn").size(), 1u);
    EXPECT_EQ(lines.with("raised in QzbpClientApp::req_logout").size(), 1u);
}

TEST_F(Core, GuardLetsAnInterruptThrough) {
    // Raises the interrupt instead of answering, so it strikes while the client waits. The guard
    // swallows timeouts but must pass this on.
    script = [](const Request&, MemoryIostream&) { request_interrupt(); };
    QzbpClientApp client(stream, &args);
    EXPECT_THROW(client.req_get_sn(), Interrupted);
    // The request is not tied to this client; left set, it could stop a later test.
    clear_interrupt();
}

TEST_F(Core, ShortAnswerFailsThroughTheGuard) {
    CapturedLines lines;
    script = [](const Request& r, MemoryIostream& s) { s.feed(answer_to(r, 0, to_bytes("A1"))); };
    QzbpClientApp client(stream, &args);
    EXPECT_FALSE(client.req_get_sn());
    // The 68 required bytes are the 4 of the status and 64 of SN text.
    EXPECT_EQ(lines.with("sn_a: data size 8 mismatch! require 68.").size(), 1u);
}

TEST(AnswerDecoders, TableOfPayloads) {
    // The first four bytes are the status; the text follows up to its zero byte.
    EXPECT_EQ(unpack_json(hex_parse("000000007b7d00")).tojson(), R"({"status": 0, "json": "{}"})");
    // A terminator alone gives a null json, not an empty string, and the status can still be read.
    const DataObject empty = unpack_json(hex_parse("0000000000"));
    EXPECT_TRUE(empty.attr("json").is_null());
    EXPECT_EQ(empty.get_int("status"), 0);
    EXPECT_EQ(*record_text(unpack_csv(hex_parse("00000000612c620a00")), "csv"), "a,b\n");
    // Without the terminator the text runs to the end of the payload.
    EXPECT_EQ(*record_text(unpack_json(hex_parse("000000007b7d")), "json"), "{}");
    // The length is two bytes, low byte first: 0300 is 3, followed by aabbcc.
    const DataObject b = unpack_bytes(hex_parse("000000000300aabbcc"));
    EXPECT_EQ(b.get_int("length"), 3);
    EXPECT_EQ(b.attr("data").as_bytes(), hex_parse("aabbcc"));
    // Claims 3 bytes but holds 2, so the data is null; a short text field does not throw.
    EXPECT_TRUE(unpack_bytes(hex_parse("000000000300aabb")).attr("data").is_null());
    // Here the length takes four bytes: 02000000 is 2.
    const DataObject b32 = unpack_bytes_uint32(hex_parse("0000000002000000abcd"));
    EXPECT_EQ(b32.attr("data").as_bytes(), hex_parse("abcd"));
    EXPECT_EQ(unpack_status(hex_parse("00000000")).get_int("status"), 0);
    // Two bytes cannot hold the status, and without a status there is no record to return.
    EXPECT_THROW(unpack_status(hex_parse("0000")), ValueError);
    // Decoding stops at the first zero, so the ff after it, which is not valid UTF-8, does no
    // harm.
    EXPECT_EQ(bytes_to_str(hex_parse("41310000ff"), "utf-8"), "A1");
}

TEST_F(Core, AppLogSettingsAndEvents) {
    script = [](const Request& r, MemoryIostream& s) {
        s.feed(answer_to(r));
        // One tag: value type 2, tag type 1, 0x12345678; then a 0-byte pad
        // beyond the header's length.
        s.feed(event_frame(15000, hex_parse("0120040078563412ff"), 0, 8));
    };
    QzbpClientApp client(stream, &args);
    ASSERT_TRUE(client.req_set_app_log(0x5, std::nullopt));
    // Without a text the payload is just the 4-byte number.
    EXPECT_EQ(requests.back().payload, hex_parse("05000000"));
    const auto ev = client.event_app_log_recv(1000);
    ASSERT_TRUE(ev);
    ASSERT_TRUE(ev->tags);
    ASSERT_EQ(ev->tags->tags.size(), 1u);
    EXPECT_EQ(std::get<std::uint64_t>(ev->tags->tags[0].value), 0x12345678u);

    ASSERT_TRUE(client.req_set_app_log(0x1, std::string("err")));
    // With a text, a fixed 512-byte field follows the number, whatever the length of the text.
    ASSERT_EQ(requests.back().payload.size(), 4u + 512u);
    EXPECT_EQ(requests.back().payload[4], 'e');
    EXPECT_EQ(requests.back().payload.back(), 0);

    // The second setting fed another log event, which would otherwise be received below.
    stream.flush_input();
    const auto none = client.event_app_log_recv(50);
    // Silence still gives a result, with no frame and no tags. Only a malformed event gives no
    // result at all, as the next test shows.
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->frame);
    EXPECT_FALSE(none->tags);
}

TEST_F(Core, AppLogEventWhoseLengthExceedsItsPayloadFails) {
    QzbpClientApp client(stream, &args);
    // The header claims 40 bytes while the payload has 4.
    stream.feed(event_frame(15000, hex_parse("01200400"), 0, 40));
    EXPECT_FALSE(client.event_app_log_recv(1000));
}

TEST(LogQueueTest, BoundedOldestFirst) {
    LogQueue q(2);
    // push returns true only when it had to drop the oldest entry: 1 and 2 fit, 3 pushes out 1,
    // and 2 and 3 remain.
    EXPECT_FALSE(q.push(RBuffer(to_bytes("1"))));
    EXPECT_FALSE(q.push(RBuffer(to_bytes("2"))));
    EXPECT_TRUE(q.full());
    EXPECT_TRUE(q.push(RBuffer(to_bytes("3"))));
    EXPECT_EQ(*q.pop()->read_all(), to_bytes("2"));
    EXPECT_EQ(*q.pop()->read_all(), to_bytes("3"));
    EXPECT_FALSE(q.pop());
}

}  // namespace
}  // namespace qzbp::test
