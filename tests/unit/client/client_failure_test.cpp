// The typed last failure the guard records on the client: one fault of the
// device or of the caller per row, and the kind the client then reports.
#include <gtest/gtest.h>

#include <functional>

#include "../toolkit/print_capture.hpp"
#include "client/qzbp_client_compat.hpp"
#include "../../support/scripted_client.hpp"

namespace qzbp::test {
namespace {

using Failures = ScriptedClient;
using Device = std::function<void(const Request&, MemoryIostream&)>;
// The client of the oldest servers: every base operation, and the ones it
// does not offer.
using Client = QzbpClientApp_Compat_QS_0_1_4;

// Checks the failure record a client keeps after each operation: its kind, the operation's name
// and a detail text. A table pairs a scripted device with one operation, and the loop runs each
// pair on a new client and compares the record. A Device stands for the script: this one answers
// every request with success, the status helper builds one with a fixed answer, and null means
// silence. A second test follows one client from a failure to a success, which must empty the
// record.
void answers(const Request& r, MemoryIostream& s) { s.feed(answer_to(r)); }

Device status(std::int32_t st, Bytes data = {}) {
    // Captured by value, since the returned function outlives the arguments.
    return [st, data](const Request& r, MemoryIostream& s) { s.feed(answer_to(r, st, data)); };
}

TEST_F(Failures, EachFaultIsRecordedWithItsKind) {
    struct Case {
        const char* name;
        Device device;                    // null: the device never answers
        std::function<bool(Client&)> op;  // true when the operation gave a result
        // Empty in the success row, where the record names no operation.
        const char* op_name;
        ClientFailureKind kind;
        // Looked up as a substring, so an empty text matches anything and leaves the detail
        // unchecked.
        const char* detail;  // part of the recorded detail
    };
    // Both WAIT_ACK rows accept the request and then withhold the event for 50 ms. In the
    // file-read row the device status must be recorded, not the file error that follows from it.
    // The 64-character SN is one over the limit of 63.
    const Case cases[] = {
        {"lost answer", nullptr, [](Client& c) { return bool(c.req_get_sn()); }, "req_get_sn",
         ClientFailureKind::no_answer, "SN: no answer from the device"},
        {"awaited event missing", status(QZBP_STATUS_WAIT_ACK),
         [](Client& c) { return c.req_set_test(to_bytes("x"), 50); }, "req_set_test", ClientFailureKind::no_answer,
         "no TEST event within 50 ms"},
        {"node event missing (noted by the operation)", status(QZBP_STATUS_WAIT_ACK),
         [](Client& c) { return bool(c.get_node_one("n1", 50)); }, "get_node_one", ClientFailureKind::no_answer,
         "no GET_ORV_FLOW_NODE event within 50 ms"},
        {"device status", status(QZBP_STATUS_NOT_FOUND), [](Client& c) { return bool(c.req_get_sn()); }, "req_get_sn",
         ClientFailureKind::device_status, "status -38 (NOT_FOUND"},
        {"device status behind a transfer's file error", status(QZBP_STATUS_NOREG),
         [](Client& c) { return c.req_fileops_read("/r/a", "/nonexistent/dir/file"); }, "req_fileops_read",
         ClientFailureKind::device_status, "the listing of /r failed (status -37 (NOREG"},
        {"answer without its result", status(0, Bytes{0}), [](Client& c) { return bool(c.req_get_debug()); },
         "req_get_debug", ClientFailureKind::no_result, ""},
        {"answer too short", status(0, to_bytes("A1")), [](Client& c) { return bool(c.req_get_sn()); }, "req_get_sn",
         ClientFailureKind::malformed_answer, "sn_a: data size 8 mismatch"},
        {"argument refused before sending", answers, [](Client& c) { return c.req_set_sn(std::string(64, 'x')); },
         "req_set_sn", ClientFailureKind::invalid_request, "len(sn) <= 63"},
        {"local file missing", answers, [](Client& c) { return c.req_fileops_write("/r", "/nonexistent/dir/file"); },
         "req_fileops_write", ClientFailureKind::local_io, "/nonexistent/dir/file"},
        {"not offered for this server", answers, [](Client& c) { return bool(c.req_get_orv_flow_node_ex("n1", 50)); },
         "req_get_orv_flow_node_ex", ClientFailureKind::unsupported, "not supported"},
        {"success", status(0, to_bytes(std::string(64, 'S'))), [](Client& c) { return bool(c.req_get_sn()); }, "",
         ClientFailureKind::none, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLines lines;
        requests.clear();
        // A null device leaves script empty, so the request goes unanswered.
        script = c.device;
        // New for every row, so that no earlier failure can be taken for this one.
        Client client(stream, args);
        // A record with nothing in it converts to false.
        EXPECT_FALSE(client.last_failure());
        // The operation's own result must agree with the record: only the row of kind none may
        // succeed.
        EXPECT_EQ(c.op(client), c.kind == ClientFailureKind::none);
        const ClientFailure& f = client.last_failure();
        EXPECT_EQ(f.kind, c.kind) << to_string(f);
        EXPECT_EQ(f.op, c.op_name);
        EXPECT_NE(f.detail.find(c.detail), std::string::npos) << f.detail;
        // A refused argument must be caught before anything reaches the device.
        if (c.kind == ClientFailureKind::invalid_request) {
            EXPECT_TRUE(requests.empty());
        }
        // The stream is shared by all rows; bytes left over would be read by the next client.
        stream.flush_input();
    }
}

TEST_F(Failures, ASuccessClearsTheLastFailureAndTheTextNamesAll) {
    CapturedLines lines;
    std::int32_t st = QZBP_STATUS_PSW;
    // Captures st by reference, so the device can turn from refusing to accepting while the client
    // stays the same.
    script = [&](const Request& r, MemoryIostream& s) { s.feed(answer_to(r, st)); };
    QzbpClientApp client(stream, &args);
    EXPECT_FALSE(client.req_login("bad", 30));
    EXPECT_EQ(client.last_failure().status, QZBP_STATUS_PSW);
    // The text joins the operation, a phrase for the kind and the detail.
    EXPECT_EQ(to_string(client.last_failure()),
              "req_login: the device reported a failure: status -3 (PSW: 登录密码错误)");
    st = 0;
    EXPECT_TRUE(client.req_login("pw", 30));
    // A success resets the whole record, not just its status.
    EXPECT_EQ(client.last_failure().kind, ClientFailureKind::none);
    EXPECT_EQ(to_string(client.last_failure()), "no failure");
}

}  // namespace
}  // namespace qzbp::test
