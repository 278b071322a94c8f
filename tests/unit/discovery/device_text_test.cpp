// Text that a device sends (names, protocols, service entries) reaches the
// console and the log with its control characters escaped; the device records
// keep the exact values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "../toolkit/print_capture.hpp"
#include "ovis/ovis_client.hpp"
#include "ovis/ovis_client_app.hpp"
#include "transport/memory_iostream.hpp"

namespace qzbp {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

const OvisMac MAC{0x02, 0x11, 0x22, 0x0A, 0x0B, 0x0C};
// Holds ESC, CR, LF and BEL. Printed raw, the line break would let the device start a console line
// of its own.
const std::string HOSTILE = "evil\x1b[2J\r\nFAKE __TRUE__\x07";
const std::string ESCAPED = "evil\\u001b[2J\\r\\nFAKE __TRUE__\\u0007";

class DeviceText : public testing::PrintCapture {
protected:
    // No console line may carry a raw control character.
    void expect_clean(const std::vector<std::string>& out) {
        for (const auto& line : out)
            EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) {
                // Without the cast, a platform with signed char would see bytes from 0x80 up as
                // negative and count them as control characters.
                return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
            })) << line;
    }
    // Declared before client, which is constructed from it.
    MemoryIostream stream{"mem", 5};
    OvisClient client{stream};
};

TEST_F(DeviceText, ReportMacNameAndProtocolPrintedEscaped) {
    // Zero filled, so text shorter than its field ends in zero bytes. The protocol starts at 0,
    // the MAC at 32 and the name at 38, right after the six MAC bytes.
    Bytes rec(OVIS_REPORT_MAC_LEN, 0);
    const std::string proto = "qz\tbp";
    std::copy(proto.begin(), proto.end(), rec.begin());
    std::copy(MAC.begin(), MAC.end(), rec.begin() + 32);
    std::copy(HOSTILE.begin(), HOSTILE.end(), rec.begin() + 38);
    client.report_packet_handle(OvisHeader{OVIS_CODE_REPORT_MAC, MAC, OVIS_REPORT_MAC_LEN}, rec);
    ASSERT_EQ(client.devices.size(), 1u);
    // The stored name equals the 24 characters sent, with neither escapes nor padding added.
    EXPECT_EQ(client.devices[0]->name, HOSTILE);
    EXPECT_EQ(client.devices[0]->protocol, proto);
    const auto out = lines();
    expect_clean(out);
    EXPECT_THAT(out, Contains(HasSubstr("protocol=qz\\tbp mac=02 11 22 0a 0b 0c name=" + ESCAPED)));
}

TEST_F(DeviceText, ServiceListPrintedEscaped) {
    // In a raw string the backslashes stay literal, so these are JSON escapes that decode to the
    // same characters as HOSTILE.
    const std::string hostile_json = R"(evil\u001b[2J\r\nFAKE __TRUE__\u0007)";
    const std::string text = R"({"name": ")" + hostile_json + R"(", "services": [{"name": ")" + hostile_json +
                             R"(", "protocol": "udp\n", "addrinfo": "1.2.3.4\u001b[1m"}]})";
    client.devices.push_back(std::make_shared<OvisDevice>(MAC, text));
    OvisClientApp(client, 10).list();
    // Listing leaves the stored JSON text as it was received.
    EXPECT_EQ(client.devices[0]->serv_info, text);
    const auto out = lines();
    expect_clean(out);
    EXPECT_THAT(out, Contains(HasSubstr("OVIS: device[0]: " + ESCAPED + " (mac")));
    EXPECT_THAT(out, Contains(HasSubstr("service[0]: " + ESCAPED + " (proto udp\\n) (addr 1.2.3.4\\u001b[1m)")));
}

}  // namespace
}  // namespace qzbp
