#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "toolkit/errors.hpp"
#include "toolkit/thread_tm.hpp"
#include "toolkit/time.hpp"
#include "transport/socket_iostream.hpp"
#include "transport/udp_iostream.hpp"

#include "../../support/free_port.hpp"

namespace qzbp {
namespace {

using qzbp::testing::free_tcp_port;

int port_of(const SocketIostream& s) {
    const auto a = s.local_address();
    return std::stoi(a.substr(a.rfind(':') + 1));
}

TEST(TcpIostream, ClientAndServerOnLoopback) {
    const int port = free_tcp_port();
    std::unique_ptr<TcpServerIostream> server;
    std::thread accept([&] { server = std::make_unique<TcpServerIostream>(port); });
    std::unique_ptr<TcpIostream> client;
    for (int i = 0; i < 100 && !client; ++i) {
        try {
            client = std::make_unique<TcpIostream>("127.0.0.1", port, 200);
        } catch (const ConnectionError&) {
            sleep_ms(20);  // the server is not listening yet
        }
    }
    accept.join();
    ASSERT_TRUE(client && server);
    EXPECT_EQ(client->iname(), "Tcp(127.0.0.1," + std::to_string(port) + ")");
    EXPECT_EQ(server->iname(), "TcpServer(127.0.0.1," + std::to_string(port) + ")");
    EXPECT_EQ(server->timeout(), 1000);

    client->write(to_bytes("hello"));
    EXPECT_EQ(to_string(server->read_len(5, 1000)), "hello");
    server->write(to_bytes("world!"));
    EXPECT_TRUE(client->wait_for_data(1000));
    EXPECT_EQ(to_string(client->read_len(6, 1000)), "world!");
    // Nothing within the receive time-out: empty, not an error.
    EXPECT_EQ(client->read(4), Bytes{});

    server->write(to_bytes("stale"));
    ASSERT_TRUE(client->wait_for_data(1000));
    client->flush_input();
    EXPECT_FALSE(client->wait_for_data(0));

    client->close();
    EXPECT_EQ(server->read(4), Bytes{});  // the peer closed: empty
    server->close();
}

// A client and the server side of its connection on 127.0.0.1.
struct TcpPair {
    std::unique_ptr<TcpServerIostream> server;
    std::unique_ptr<TcpIostream> client;
    explicit TcpPair(double client_timeout_ms) {
        const int port = free_tcp_port();
        std::thread accept([&] { server = std::make_unique<TcpServerIostream>(port); });
        for (int i = 0; i < 100 && !client; ++i) {
            try {
                client = std::make_unique<TcpIostream>("127.0.0.1", port, client_timeout_ms);
            } catch (const ConnectionError&) {
                sleep_ms(20);
            }
        }
        accept.join();
    }
};

// A peer that stops reading: the write gives up after the stream's time-out.
TEST(TcpIostream, WriteToAPeerThatDoesNotReadTimesOut) {
    TcpPair pair(300);
    ASSERT_TRUE(pair.client && pair.server);
    const Bytes big(64u << 20, 0x5A);  // far beyond both socket buffers
    auto write = std::async(std::launch::async, [&]() -> std::string {
        try {
            pair.client->write(big);
            return "written";
        } catch (const TimeoutError& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("other failure: ") + e.what();
        }
    });
    const bool ended = write.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) pair.server->close();  // unblocks a write that never gives up
    EXPECT_TRUE(ended);
    EXPECT_THAT(write.get(), ::testing::HasSubstr("Tcp(127.0.0.1,"));
}

// The watchdog of a worker closes the stream the worker is blocked on: the
// worker wakes, the stream is closed once, and a descriptor number another
// socket receives meanwhile is never touched by the closed stream.
TEST(UdpIostream, WatchdogClosesTheStreamItsWorkerWaitsOn) {
    auto stream = std::make_unique<UdpIostream>("127.0.0.1", 9, 1000, "127.0.0.1", 0);
    std::unique_ptr<UdpIostream> newcomer;  // made while the worker may still poll
    std::atomic<int> reads{0};
    {
        ThreadTm worker(
            [&] {
                while (stream->sock() >= 0) {
                    if (auto got = stream->read(64); got && !got->empty()) ++reads;
                }
            },
            "udp-reader");
        worker.on_exit([&] {
            stream->close();
            newcomer = std::make_unique<UdpIostream>("127.0.0.1", 9, 1000, "127.0.0.1", 0);
            UdpIostream("127.0.0.1", port_of(*newcomer), 0, "127.0.0.1", 0).write(to_bytes("for the newcomer"));
        });
        worker.set_timeout(0);  // the watchdog acts after its 1.5 s grace
        worker.start();
        EXPECT_TRUE(worker.join());
    }
    EXPECT_EQ(stream->sock(), -1);
    EXPECT_EQ(reads.load(), 0);
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(to_string(*newcomer->read(64)), "for the newcomer");  // nobody took it
    stream.reset();                                                 // the destructor closes nothing twice
    UdpIostream("127.0.0.1", port_of(*newcomer), 0, "127.0.0.1", 0).write(to_bytes("still mine"));
    EXPECT_EQ(to_string(*newcomer->read(64)), "still mine");
}

TEST(TcpIostream, ConstructionFailures) {
    EXPECT_THROW(TcpIostream("", 80), Error);
    EXPECT_THROW(TcpIostream("127.0.0.1", 0), Error);
    EXPECT_THROW(TcpIostream("127.0.0.1", free_tcp_port()), ConnectionError);  // refused
    EXPECT_THROW(SocketIostream(-1), Error);
}

TEST(UdpIostream, MulticastIsDecidedByTheFirstNumber) {
    for (const auto& [host, mc] : std::initializer_list<std::pair<const char*, bool>>{{"224.0.0.127", true},
                                                                                      {"239.255.1.1", true},
                                                                                      {"223.1.1.1", false},
                                                                                      {"240.0.0.1", false},
                                                                                      {"192.168.1.2", false},
                                                                                      {"localhost", false}})
        EXPECT_EQ(UdpIostream::is_multicast_host(host), mc) << host;
}

// Loopback unicast: two streams on 127.0.0.1.
class UdpLoopback : public ::testing::Test {
protected:
    UdpIostream rx{"127.0.0.1", 9, 50, "127.0.0.1", 0};
    UdpIostream tx{"127.0.0.1", port_of(rx), 50, "127.0.0.1", 0};
};

TEST_F(UdpLoopback, ReadAheadKeepsBytesWhenNoDatagramComes) {
    EXPECT_FALSE(rx.is_multicast());
    EXPECT_EQ(rx.iname(), "Udp(127.0.0.1:9,127.0.0.1:0)");
    EXPECT_TRUE(rx.need_keepalive());
    tx.write(Bytes{1, 2, 3, 4, 5, 6});
    EXPECT_EQ(rx.read(4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(rx.recv_address(), "127.0.0.1");
    EXPECT_EQ(rx.recv_port(), port_of(tx));
    // Two bytes held, four asked, no datagram: null, and the two stay.
    EXPECT_FALSE(rx.read(4));
    EXPECT_EQ(rx.buffered(), 2u);
    EXPECT_TRUE(rx.wait_for_data(0));
    EXPECT_EQ(rx.read(2), (Bytes{5, 6}));
}

TEST_F(UdpLoopback, DatagramsAppendAndFlushClearsAll) {
    tx.write(Bytes{1, 2});
    tx.write(Bytes{3, 4});
    EXPECT_EQ(rx.read(1), (Bytes{1}));
    EXPECT_EQ(rx.read(3), (Bytes{2, 3, 4}));  // the next datagram joins the read-ahead
    tx.write(Bytes{5});
    tx.write(Bytes{6});
    ASSERT_TRUE(rx.wait_for_data(500));
    sleep_ms(20);
    rx.flush_input();
    EXPECT_FALSE(rx.wait_for_data(0));
    EXPECT_FALSE(rx.read(1));
}

// More datagrams than the receive buffer holds, none read meanwhile: the
// system drops the rest and says how many with the next datagram read.
TEST(UdpIostream, DatagramsTheSystemDroppedAreCounted) {
    UdpIostream rx("127.0.0.1", 9, 1000, "127.0.0.1", 0);
    UdpIostream tx("127.0.0.1", port_of(rx), 1000, "127.0.0.1", 0);
    constexpr int sent = 20000;  // 28 MB: beyond the 8 MiB asked for
    const Bytes datagram(1400, 0x5A);
    for (int i = 0; i < sent; ++i) tx.write(datagram);
    int received = 0;
    while (rx.read(datagram.size())) ++received;
    ASSERT_GT(received, 0);
    tx.write(datagram);  // read after the drops: it carries their count
    ASSERT_TRUE(rx.read(datagram.size()));
    EXPECT_GT(rx.dropped(), 0u);
    // (on a busy machine the loopback device itself may drop some, uncounted)
    EXPECT_LE(rx.dropped(), static_cast<std::uint64_t>(sent - received));
}

TEST(UdpIostream, NonBlockingReadGivesNull) {
    UdpIostream s("127.0.0.1", 9, 0, "127.0.0.1", 0);
    EXPECT_FALSE(s.timeout());
    EXPECT_EQ(s.read(10), std::nullopt);
    EXPECT_THROW(UdpIostream("127.0.0.1", 0), Error);
}

}  // namespace
}  // namespace qzbp
