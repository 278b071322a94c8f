// UDP multicast and Ovis over the private two-host network. These cases run
// only under scripts/netns-run (ctest: transport_netns); elsewhere they skip.
#include <gtest/gtest.h>

#include "ovis/iostream_ovis.hpp"
#include "ovis/ovis_client.hpp"
#include "netns_peer.hpp"
#include "toolkit/errors.hpp"
#include "transport/udp_iostream.hpp"

namespace qzbp {
namespace {

using namespace netns;

struct GroupCase {
    const char* host;
    bool multicast;
};

TEST(NetnsUdp, GroupAddressesJoinOthersBindLocally) {
    QZBP_REQUIRE_NETNS();
    const GroupCase cases[] = {{"239.1.2.3", true}, {"224.0.0.1", true}, {"240.0.0.1", false}, {PEER_ADDR, false}};
    int port = 47001;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        ++port;
        UdpIostream a(c.host, port, 300, LOCAL_ADDR, c.multicast ? port : 0);
        EXPECT_EQ(a.is_multicast(), c.multicast);
        if (!c.multicast) {
            EXPECT_EQ(a.local_address().rfind("10.77.0.1:", 0), 0u) << a.local_address();
            if (std::string(c.host) != PEER_ADDR) continue;  // 240.0.0.1: nothing is sent there
            // Unicast to host B: B receives it and learns where it came from.
            std::string seen;
            PeerThread b([&] {
                UdpIostream rx(LOCAL_ADDR, 9, 1000, PEER_ADDR, port);
                a.write(to_bytes("uni"));
                const auto got = rx.read(100);
                seen = got ? to_string(*got) + "@" + rx.recv_address() : "nothing";
            });
            b.join();
            EXPECT_EQ(seen, "uni@10.77.0.1");
            continue;
        }
        EXPECT_EQ(a.local_address(), "0.0.0.0:" + std::to_string(port));
        // Host B sends to the group: A, having joined it, receives the datagram.
        PeerThread b([&] {
            UdpIostream tx(c.host, port, 0, PEER_ADDR, 0);
            tx.write(to_bytes("hello group"));
        });
        b.join();
        const auto got = a.read(100);
        ASSERT_TRUE(got);
        EXPECT_EQ(to_string(*got), "hello group");
        EXPECT_EQ(a.recv_address(), PEER_ADDR);
    }
}

TEST(NetnsUdp, OwnQueryComesBackAndQueryIgnoresIt) {
    QZBP_REQUIRE_NETNS();
    const int port = 47100;
    OvisResponder devices("224.0.0.127", port, {{{0x02, 0, 0, 0, 0, 0x01}, R"({"name": "one"})"}});
    UdpIostream s("224.0.0.127", port, 300, LOCAL_ADDR, port);
    s.write(ovis_packet_make(OVIS_CODE_QUERY));
    // Multicast loop-back: the stream hears its own query.
    EXPECT_EQ(s.read(OVIS_HEADER_LEN), ovis_packet_make(OVIS_CODE_QUERY));
    s.flush_input();
    OvisClient client(s);
    const auto dev = client.query(2000);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->mac_hex(":"), "02:00:00:00:00:01");
    EXPECT_GE(devices.queries(), 1);
}

TEST(NetnsOvis, TwoDevicesAndADataRoundTripThroughNoise) {
    QZBP_REQUIRE_NETNS();
    const int port = 47200;
    const OvisMac a{0x02, 0x11, 0x22, 0x0A, 0x0B, 0x0C};
    const OvisMac b{0x02, 0x11, 0x22, 0x0A, 0x0B, 0x0D};
    // Before every echo: a data packet from device B and a run of garbage.
    Bytes noise = ovis_raw_packet(OVIS_CODE_DATA, b, Bytes{9, 9, 9});
    noise.insert(noise.end(), {0x00, 0xEE, 0x4E, 0x01, 0x02});
    OvisResponder devices("224.0.0.127", port, {{a, R"({"name": "a"})"}, {b, R"({"name": "b"})"}}, noise);

    UdpIostream s("224.0.0.127", port, 100, LOCAL_ADDR, 0);
    OvisClient client(s, 1024, 2048);
    const auto first = client.query(2000);
    const auto second = client.query(2000);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->mac, a);
    EXPECT_EQ(second->mac, b);
    EXPECT_FALSE(client.query(300));

    // 1500 bytes in all: two datagrams out (1024 + 476), one echo back.
    Bytes payload(1500 - OVIS_HEADER_LEN);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    IostreamOvis tunnel(client, first);
    tunnel.write(payload);
    EXPECT_EQ(tunnel.read_len(payload.size(), 2000), payload);
}

}  // namespace
}  // namespace qzbp
