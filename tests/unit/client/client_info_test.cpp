// Device information and configuration requests: the exact request of every
// operation and what it makes of the answer.
#include <gtest/gtest.h>

#include "../toolkit/print_capture.hpp"
#include "client/qzbp_client_app.hpp"
#include "protocol/shared_constants.hpp"
#include "../../support/scripted_client.hpp"

namespace qzbp::test {
namespace {

using Info = ScriptedClient;

// Text as the payloads carry it, with a closing zero byte: "h" becomes 68 00, and an empty text
// becomes the single byte 00.
Bytes str0(std::string_view s) {
    Bytes b = to_bytes(s);
    b.push_back(0);
    return b;
}

// One row: the call, the command, SET or GET, the request payload, the
// answer data after status 0, and the expected result in text form.
struct Row {
    const char* name;
    // Turns whatever the operation returns into text, so that optional strings, booleans, byte
    // strings and records all fit one table.
    std::function<std::string(QzbpClientApp&)> call;
    const char* cmd;
    // Compared with the request as sent. It follows the protocol, not the sense of the name:
    // netif_name fetches text and still goes out as SET.
    bool isset;
    Bytes request;
    // Left empty where the device answers with the status alone.
    Bytes answer;
    std::string expect;
};

// Makes an absent result differ from an empty text, and lets a failed row report a mismatch
// instead of reading an empty optional.
std::string text_or(const std::optional<std::string>& v) { return v ? *v : "<absent>"; }
std::string flag(bool b) { return b ? "true" : "false"; }

TEST_F(Info, RequestsAndAnswersByTable) {
    const Row rows[] = {
        {"netif_name",
         [](QzbpClientApp& c) { return text_or(c.req_netif_name()); },
         "NETIF_NAME",
         true,
         {},
         str0("eth0;wlan0"),
         "eth0;wlan0"},
        {"get_netconf", [](QzbpClientApp& c) { return text_or(c.req_get_netconf("eth0")); }, "NETCONF", false,
         str0("eth0"), str0("{\"ip\":1}"), "{\"ip\":1}"},
        {"set_netconf",
         [](QzbpClientApp& c) { return flag(c.req_set_netconf("{}")); },
         "NETCONF",
         true,
         str0("{}"),
         {},
         "true"},
        {"get_iotconf",
         [](QzbpClientApp& c) { return text_or(c.req_get_iotconf()); },
         "IOTCONF",
         false,
         {},
         str0("{}"),
         "{}"},
        {"set_iotconf",
         [](QzbpClientApp& c) { return flag(c.req_set_iotconf("{\"a\":2}")); },
         "IOTCONF",
         true,
         str0("{\"a\":2}"),
         {},
         "true"},
        {"get_debug",
         [](QzbpClientApp& c) { return text_or(c.req_get_debug()); },
         "DEBUG",
         false,
         {},
         str0("{\"d\":0}"),
         "{\"d\":0}"},
        {"set_debug", [](QzbpClientApp& c) { return c.req_set_debug("{\"d\":1}")->get_str("json"); }, "DEBUG", true,
         str0("{\"d\":1}"), str0("{\"d\":1}"), "{\"d\":1}"},
        {"get_stack",
         [](QzbpClientApp& c) { return text_or(c.req_get_stack()); },
         "STACK",
         false,
         {},
         str0("a,b\n"),
         "a,b\n"},
        {"get_heap", [](QzbpClientApp& c) { return text_or(c.req_get_heap()); }, "HEAP", false, {}, str0("h"), "h"},
        {"get_sysstat",
         [](QzbpClientApp& c) { return text_or(c.req_get_sysstat()); },
         "SYSSTAT",
         false,
         {},
         str0("{}"),
         "{}"},
        {"get_sysinfo",
         [](QzbpClientApp& c) { return text_or(c.req_get_sysinfo()); },
         "SYSINFO",
         false,
         {},
         str0("{\"v\":1}"),
         "{\"v\":1}"},
        {"set_sysinfo",
         [](QzbpClientApp& c) { return flag(c.req_set_sysinfo("{\"x\":1}")); },
         "SYSINFO",
         true,
         str0("{\"x\":1}"),
         {},
         "true"},
        {"restart with json",
         [](QzbpClientApp& c) { return flag(c.req_restart("{\"d\":5}")); },
         "RESTART",
         true,
         str0("{\"d\":5}"),
         {},
         "true"},
        {"restart without json",
         [](QzbpClientApp& c) { return flag(c.req_restart("")); },
         "RESTART",
         true,
         Bytes{0},
         {},
         "true"},
        {"recover",
         [](QzbpClientApp& c) { return flag(c.req_recover()); },
         "RECOVER",
         true,
         cat({le32(static_cast<std::uint32_t>(RECOVER_ARG))}),
         {},
         "true"},
        {"call",
         [](QzbpClientApp& c) { return flag(c.req_call(1, -1)); },
         "CALL",
         true,
         cat({le32(1), le32(0xFFFFFFFF)}),
         {},
         "true"},
        {"set_test",
         [](QzbpClientApp& c) { return flag(c.req_set_test(to_bytes("xyz"))); },
         "TEST",
         true,
         to_bytes("xyz"),
         {},
         "true"},
        {"get_test",
         [](QzbpClientApp& c) { return text_or(c.req_get_test()); },
         "TEST",
         false,
         {},
         cat({to_bytes("hello"), Bytes{0, 'x'}}),
         "hello"},
        {"get_appdata", [](QzbpClientApp& c) { return hex_str(c.req_get_appdata()->attr("data").as_bytes()); },
         "APPDATA", false, Bytes{0, 0}, Bytes{2, 0, 0xAB, 0xCD}, "abcd"},
        {"set_appdatas",
         [](QzbpClientApp& c) {
             // Application data has a 16-bit little-endian length in front in both directions. The
             // bytes 01 02 go out as 02 00 01 02, and the answer 01 00 09 is read as the single
             // byte 09.
             return hex_str(c.req_set_appdatas(Bytes{1, 2})->attr("data").as_bytes());
         },
         "APPDATAS", true, Bytes{2, 0, 1, 2}, Bytes{1, 0, 9}, "09"},
        {"get_sn",
         [](QzbpClientApp& c) { return text_or(c.req_get_sn()); },
         "SN",
         false,
         {},
         cat({to_bytes("A1"), Bytes(62, 0)}),
         "A1"},
        {"set_sn",
         [](QzbpClientApp& c) { return flag(c.req_set_sn("SN-9")); },
         "SN",
         true,
         cat({to_bytes("SN-9"), Bytes(60, 0)}),
         {},
         "true"},
        {"macaddr",
         [](QzbpClientApp& c) { return hex_str(*c.req_macaddr()); },
         "MACADDR",
         false,
         {},
         Bytes{2, 0x51, 0x5a, 0, 0, 1},
         "02515a000001"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row must see its own request alone, since the checks below index the first entry.
        requests.clear();
        // The row is captured by reference; this works because the script is replaced before the
        // next row is used.
        script = [&](const Request& r, MemoryIostream& s) { s.feed(answer_to(r, 0, row.answer)); };
        QzbpClientApp client(stream, &args);
        EXPECT_EQ(row.call(client), row.expect);
        // Stops the test when nothing was sent, because the lines below would otherwise read past
        // the end of an empty list.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].name, row.cmd);
        EXPECT_EQ(requests[0].isset, row.isset);
        EXPECT_EQ(requests[0].payload, row.request);
    }
}

// The same failure status answers each call, which shows how the different result types report it:
// optionals are empty, booleans are false, and a record is still returned.
TEST_F(Info, NonZeroStatusGivesAbsentOrFalse) {
    script = [](const Request& r, MemoryIostream& s) { s.feed(answer_to(r, -35)); };
    QzbpClientApp client(stream, &args);
    EXPECT_FALSE(client.req_get_sysinfo());
    EXPECT_FALSE(client.req_get_sn());
    EXPECT_FALSE(client.req_macaddr());
    EXPECT_FALSE(client.req_list_cmd());
    EXPECT_FALSE(client.req_set_netconf("{}"));
    EXPECT_FALSE(client.req_get_test());
    // Unlike the optional results above, the record is present on failure and the caller has to
    // look at its status field.
    const auto rec = client.req_get_appdata();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->get_int("status"), -35);
    // The device's status is also kept outside the client object, where a caller that only got
    // false can read it.
    EXPECT_EQ(last_error_status.load(), -35);
}

// Checks both sides of the limit. The field on the wire has 64 bytes and the text must leave room
// for at least one zero, so 64 characters are refused and 63 are accepted.
TEST_F(Info, SerialNumberLongerThan63SendsNothing) {
    CapturedLines lines;
    QzbpClientApp client(stream, &args);
    EXPECT_FALSE(client.req_set_sn(std::string(64, 'x')));
    // The length is checked before a frame is built, so the device never hears of the refused
    // number.
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(lines.with("ValueError: len(sn) <= 63").size(), 1u);
    script = [](const Request& r, MemoryIostream& s) { s.feed(answer_to(r)); };
    EXPECT_TRUE(client.req_set_sn(std::string(63, 'y')));
    // 63 characters plus one zero fill the 64 bytes exactly; the shorter SN-9 in the table above
    // is padded with 60 zeros instead.
    EXPECT_EQ(requests.back().payload, cat({Bytes(63, 'y'), Bytes{0}}));
}

TEST_F(Info, CommandListKeepsKnownIdsInOrder) {
    CapturedLines lines;
    script = [](const Request& r, MemoryIostream& s) {
        // The answer is a 32-bit count followed by 16-bit little-endian ids: 1, 92 and 0x1E61,
        // which is 7777. The client has no name for 7777, so it prints a line and leaves that id
        // out, and the two others keep their order.
        s.feed(answer_to(r, 0, cat({le32(3), Bytes{1, 0, 92, 0, 0x61, 0x1E}})));
    };
    QzbpClientApp client(stream, &args);
    const auto rows = client.req_list_cmd();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].name, "EXIT");
    EXPECT_EQ((*rows)[1].name, "SYSINFO");
    EXPECT_EQ(lines.with("7777 not found").size(), 1u);

    // A count of zero gives an absent result, not an empty list.
    script = [](const Request& r, MemoryIostream& s) { s.feed(answer_to(r, 0, le32(0))); };
    EXPECT_FALSE(client.req_list_cmd());
    // Three ids need six bytes and only two follow. The list is refused as a whole; the one id
    // that did arrive is not returned.
    script = [](const Request& r, MemoryIostream& s) { s.feed(answer_to(r, 0, cat({le32(3), Bytes{1, 0}}))); };
    EXPECT_FALSE(client.req_list_cmd());
}

TEST_F(Info, CpuloadWaitsForItsEventAfterWaitAck) {
    script = [](const Request& r, MemoryIostream& s) {
        // This status says that the request was accepted and that the result follows in an event
        // of the same command. The data must therefore come from the second frame.
        s.feed(answer_to(r, QZBP_STATUS_WAIT_ACK));
        s.feed(event_of("CPULOAD", status_payload(0, str0("task,load\n"))), 100);
    };
    QzbpClientApp client(stream, &args);
    // The fallback text differs from the expected one, so an absent result fails the comparison
    // without reading an empty optional.
    EXPECT_EQ(client.req_get_cpuload(1000).value_or("-"), "task,load\n");
    // The number passed by the caller is itself the request payload, as a 32-bit little-endian
    // value.
    EXPECT_EQ(requests.back().payload, le32(1000));
    EXPECT_FALSE(requests.back().isset);
}

TEST_F(Info, TestDataThroughItsEvent) {
    script = [](const Request& r, MemoryIostream& s) {
        s.feed(answer_to(r, QZBP_STATUS_WAIT_ACK));
        // The event has the same form for both directions; a SET gets an empty text, and only a
        // GET gets the data that the second call returns.
        s.feed(event_of("TEST", status_payload(r.isset ? 0 : 0, str0(r.isset ? "" : "data"))));
    };
    QzbpClientApp client(stream, &args);
    EXPECT_TRUE(client.req_set_test(to_bytes("abc"), 1000));
    EXPECT_EQ(client.req_get_test(1000).value_or("-"), "data");
    // Without a wait WAIT_ACK is a failure.
    EXPECT_FALSE(client.req_get_test(0));
}

}  // namespace
}  // namespace qzbp::test
