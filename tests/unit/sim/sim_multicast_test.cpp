// A conversation with qzbps-sim over UDP multicast. It needs the private
// two-host network of scripts/netns-run (ctest test sim.netns_multicast) and
// is skipped anywhere else, so it never touches the machine's interfaces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/frame_codec.hpp"
#include "sim_ovis.hpp"
#include "toolkit/time.hpp"

namespace qzbp::sim {
namespace {

// Runs the simulator as a child process inside the peer network namespace and talks to it through
// one UDP socket. The same socket sends to the group and receives the replies, so answers arrive
// at the port that the kernel gave it in SetUp.
class SimMulticast : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from SetUp at once, but TearDown still runs. It then finds both pid_ and
        // fd_ at -1 and does nothing.
        if (!std::getenv("QZBP_NETNS_SELF") || !std::getenv("QZBP_NETNS_PEER"))
            GTEST_SKIP() << "needs scripts/netns-run";
        const std::string sim = std::string(QZBP_BINARY_DIR) + "/sim/qzbps-sim";
        const std::string peer_ns = std::getenv("QZBP_NETNS_PEER");
        const std::string peer_addr = std::getenv("QZBP_PEER_ADDR") ? std::getenv("QZBP_PEER_ADDR") : "10.77.0.2";
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            execlp("ip", "ip", "netns", "exec", peer_ns.c_str(), sim.c_str(), "--udp", peer_addr.c_str(), "--count",
                   "3", "--run-ms", "30000", static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit ends the forked copy without running the test
            // program's exit handlers or going on with the tests; 127 is the shell's status for a
            // command not found.
            _exit(127);
        }
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd_, 0);
        // Address and port stay zero: the socket listens on every local address and the kernel
        // picks a free port.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        in_addr local{};
        inet_pton(AF_INET, std::getenv("QZBP_LOCAL_ADDR") ? std::getenv("QZBP_LOCAL_ADDR") : "10.77.0.1", &local);
        // Selects the outgoing interface by its address, rather than leaving the choice for the
        // group to the routing table.
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
        // The test for a positive pid matters: kill(-1, ...) would signal every process the user
        // may signal. Waiting afterwards reaps the child.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    void send_group(ByteView b) {
        sockaddr_in g{};
        g.sin_family = AF_INET;
        g.sin_port = htons(8889);
        inet_pton(AF_INET, "224.0.0.127", &g.sin_addr);
        sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&g), sizeof g);
    }
    // Waits in slices of at most 100 ms until the deadline, so it can overrun by about one slice.
    // Errors and empty datagrams are retried, and the buffer is larger than any UDP payload, so no
    // datagram is cut.
    std::optional<Bytes> recv(double timeout_ms) {
        const double end = time_now_ms() + timeout_ms;
        while (time_now_ms() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                Bytes buf(65536);
                const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
                if (n > 0) {
                    buf.resize(static_cast<std::size_t>(n));
                    return buf;
                }
            }
        }
        return std::nullopt;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
};

TEST_F(SimMulticast, QueryThenSysinfoThroughTheTunnel) {
    std::map<std::string, nlohmann::json> reports;
    const double end = time_now_ms() + 10000;
    // The query is repeated because the child may not be listening yet and UDP may drop packets.
    // Keying by MAC makes repeated reports from one device count once.
    while (reports.size() < 3 && time_now_ms() < end) {
        send_group(ovis_packet_make(OVIS_CODE_QUERY));
        for (auto d = recv(500); d; d = recv(200)) {
            if (d->size() < 18 || (*d)[3] != OVIS_CODE_REPORT) continue;
            reports[hex_str(ByteView(*d).subspan(4, 6))] =
                nlohmann::json::parse(std::string(d->begin() + 18, d->end() - 1));
        }
    }
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_TRUE(reports.count("02515a000003"));
    EXPECT_EQ(reports["02515a000002"]["qzbps_server"]["ver"], "1.1.0");

    const std::array<std::uint8_t, 6> mac{0x02, 0x51, 0x5A, 0x00, 0x00, 0x02};
    send_group(ovis_packet_make(OVIS_CODE_DATA, mac, qz_pack_cmd(92, {}, false, false, 65535, 40)));
    std::optional<Bytes> answer;
    // Reports from an earlier query round may still be queued ahead of the answer, so packets with
    // other codes are passed over.
    for (auto d = recv(3000); d; d = recv(3000)) {
        if ((*d)[3] == OVIS_CODE_DATA) {
            answer = d;
            break;
        }
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(hex_str(ByteView(*answer).subspan(4, 6)), "02515a000002");
    const ByteView frame = ByteView(*answer).subspan(12);
    EXPECT_TRUE(qz_verify_checksum(frame));
    // The reply carries the request's last argument plus one: 40 becomes 41.
    EXPECT_EQ(frame[4], 41);
}

}  // namespace
}  // namespace qzbp::sim
