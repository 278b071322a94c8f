// The client against golden frames written out by hand: one operation of
// every command family sends exactly the golden request (at the engine's own
// sequence) and reads the golden answer to the documented fields.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "../../support/golden_frames.hpp"
#include "../../support/scripted_client.hpp"
#include "client/qzbp_client_app.hpp"

namespace qzbp::test {
namespace {

using namespace qzbp::golden;

// Adds a small firmware file on disk to the scripted client; it is created when a test asks for it
// and removed after that test.
class GoldenClient : public ScriptedClient {
protected:
    void TearDown() override {
        // The path stays empty until image() has been called, so a test that uploads nothing has
        // nothing to remove.
        if (!image_.empty()) std::filesystem::remove(image_);
    }
    // A firmware image of the four bytes 01 02 03 04.
    const std::string& image() {
        // The process id in the name keeps test processes running at the same time from
        // overwriting each other's image.
        image_ = (std::filesystem::temp_directory_path() / ("golden-fw-" + std::to_string(::getpid()))).string();
        // The unnamed stream is destroyed at the end of this statement, so the four bytes are
        // flushed and the file closed before the client opens it. Streaming a literal stops at the
        // first zero byte; this one has none before its end.
        std::ofstream(image_, std::ios::binary) << "\x01\x02\x03\x04";
        return image_;
    }

private:
    std::string image_;
};

TEST_F(GoldenClient, EveryFamilySendsTheGoldenRequestAndReadsTheGoldenAnswer) {
    // The frames are held by reference and are not copied, so they must outlive the table.
    struct Case {
        const char* family;
        const Bytes& request;
        const Bytes& answer;
        std::function<void(QzbpClientApp&)> run;  // the operation and its checks
        const Bytes* then = nullptr;              // sent after the answer
    };
    const Case cases[] = {
        {"system information", kSysinfoGet, kSysinfoAnswer,
         [](QzbpClientApp& c) { EXPECT_EQ(c.req_get_sysinfo(), R"({"sn":"QZ1"})"); }},
        {"session", kLoginRequest, kLoginAnswer, [](QzbpClientApp& c) { EXPECT_TRUE(c.req_login("admin", 30)); }},
        {"identity: serial number", kSnGet, kSnAnswer,
         [](QzbpClientApp& c) { EXPECT_EQ(c.req_get_sn(), "QZSIM0000001"); }},
        {"identity: MAC address", kMacGet, kMacAnswer,
         [](QzbpClientApp& c) {
             EXPECT_EQ(c.req_macaddr(), (Bytes{0x02, 0x51, 0x5A, 0x00, 0x00, 0x01}));
         }},
        {"files", kListRequest, kListAnswer,
         [](QzbpClientApp& c) {
             const auto entries = c.req_fileops_readdirs("/logs");
             ASSERT_TRUE(entries);
             EXPECT_EQ(*entries, (std::vector<ListingEntry>{{"f", "3", "a.txt"}, {"d", "0", "old"}}));
         }},
        {"firmware", kFirmwareSegment, kFirmwareAnswer,
         [this](QzbpClientApp& c) { EXPECT_TRUE(c.req_firmware(3, image(), 128)); }},
        {"configuration", kNetconfGet, kNetconfAnswer,
         [](QzbpClientApp& c) { EXPECT_EQ(c.req_get_netconf("eth0"), R"({"name":"eth0","dhcp":true})"); }},
        {"diagnostics tables", kCpuloadGet, kCpuloadAnswer,
         [](QzbpClientApp& c) { EXPECT_EQ(c.req_get_cpuload(1000), "task,load\nmain,12\n"); }},
        {"application log", kAppLogSet, kAppLogAnswer,
         [](QzbpClientApp& c) {
             // The script feeds the event right behind the answer, so it is already in the stream
             // when this call returns; the next call must still find it.
             EXPECT_TRUE(c.req_set_app_log(0x0F));
             const auto ev = c.event_app_log_recv(1000);
             ASSERT_TRUE(ev && ev->tags);
             ASSERT_EQ(ev->tags->tags.size(), 1u);
             const AppLogTag& t = ev->tags->tags[0];
             EXPECT_EQ(t.value_type, 2);
             EXPECT_EQ(t.tag_type, 1);
             EXPECT_EQ(t.value, AppLogValue(std::uint64_t{0x12345678}));
         },
         &kAppLogEvent},
        {"flow graph", kNodeGet, kNodeAnswer,
         [](QzbpClientApp& c) { EXPECT_EQ(c.req_get_orv_flow_node("n1", 1000), R"({"n1":{}})"); }},
        {"control", kRestartRequest, kRestartAnswer, [](QzbpClientApp& c) { EXPECT_TRUE(c.req_restart()); }},
    };
    for (const auto& x : cases) {
        SCOPED_TRACE(x.family);
        // The fixture's request log spans all rows; without the reset the check for exactly one
        // request would fail from the second row on.
        requests.clear();
        script = [&x](const Request& r, MemoryIostream& s) {
            // An answer carries the request's sequence plus one, kept to one byte: request 255 is
            // answered with 0.
            s.feed(with_sequence(x.answer, (r.seq + 1) & 0xFF));
            if (x.then) s.feed(*x.then);
        };
        QzbpClientApp client(stream, &args);
        x.run(client);
        ASSERT_EQ(requests.size(), 1u);
        // The sequence the engine really used is put into the golden frame before comparing, so
        // the test does not depend on where the counter starts. Hex text makes a mismatch
        // readable.
        EXPECT_EQ(hex_str(requests[0].frame), hex_str(with_sequence(x.request, requests[0].seq)));
        client.destroy();
    }
}

}  // namespace
}  // namespace qzbp::test
