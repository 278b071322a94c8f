// The serial transport loop over a pty that the simulator creates: the
// client side opens the printed slave path, as qzbpcmd would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "ovis/ovis_packet.hpp"
#include "protocol/frame_codec.hpp"
#include "sim_server.hpp"
#include "toolkit/time.hpp"

namespace qzbp::sim {
namespace {

// Returns as soon as at least `want` bytes have arrived, or whatever came in when `ms` runs out,
// so callers must check the size. One read takes up to 4096 bytes, so the result can also be
// longer than `want`.
Bytes read_for(int fd, double ms, std::size_t want) {
    Bytes got;
    const double end = time_now_ms() + ms;
    while (got.size() < want && time_now_ms() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        std::uint8_t buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.insert(got.end(), buf, buf + n);
    }
    return got;
}

TEST(SimSerialTest, PtyCarriesQueryAndRequest) {
    SimOvisHub hub;
    SimConfig cfg;
    cfg.server_version = "1.0.3";
    sim_hub_populate(hub, cfg, 2);
    SimSerialServer server(hub, "");
    ASSERT_FALSE(server.pty_path().empty());
    std::thread loop([&] { server.run(5000); });
    const int fd = ::open(server.pty_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Without raw mode the terminal layer would echo input, hold it back until a newline and
    // translate or act on control bytes, which would corrupt binary packets.
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);

    const Bytes q = ovis_packet_make(OVIS_CODE_QUERY);
    ASSERT_EQ(::write(fd, q.data(), q.size()), static_cast<ssize_t>(q.size()));
    // 400 is a point to stop at, not an exact length: if less arrives, the call waits the full 2
    // seconds and returns that.
    const Bytes reports = read_for(fd, 2000, 2 * 200);
    std::size_t count = 0;
    // The byte stream has no packet boundaries, so reports are counted by their three marker bytes
    // and the code. Writing the bound as i + 3 avoids unsigned wraparound on short input.
    for (std::size_t i = 0; i + 3 < reports.size(); ++i)
        if (reports[i] == 0xEE && reports[i + 1] == 0x4E && reports[i + 2] == 0xAE &&
            reports[i + 3] == OVIS_CODE_REPORT)
            ++count;
    EXPECT_EQ(count, 2u);

    // An older server: the handshake first, then a frame.
    const OvisMac mac{0x02, 0x51, 0x5A, 0x00, 0x00, 0x02};
    // Handshake and request go out in a single write, so the server has to separate two packets
    // that arrive back to back.
    Bytes out = ovis_packet_make(OVIS_CODE_DATA, mac, to_bytes("+++AT"));
    const Bytes req = ovis_packet_make(OVIS_CODE_DATA, mac, qz_pack_cmd(92, {}, false, false, 65535, 3));
    out.insert(out.end(), req.begin(), req.end());
    ASSERT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    const Bytes back = read_for(fd, 2000, OVIS_HEADER_LEN + 7 + OVIS_HEADER_LEN + QZ_RESPOND_ACK_LEN);
    ASSERT_GE(back.size(), OVIS_HEADER_LEN + 7 + OVIS_HEADER_LEN + QZ_RESPOND_ACK_LEN);
    EXPECT_EQ(to_string(ByteView(back).subspan(OVIS_HEADER_LEN, 7)), "AT+OK\r\n");
    const ByteView frame_start = ByteView(back).subspan(2 * OVIS_HEADER_LEN + 7);
    EXPECT_EQ(frame_start[0], QZ_TAG_VAL);
    // One more than the 3 passed to qz_pack_cmd.
    EXPECT_EQ(frame_start[4], 4);
    ::close(fd);
    // The thread uses `server` by reference, so it must be stopped and joined before that object
    // goes out of scope.
    server.stop();
    loop.join();
}

}  // namespace
}  // namespace qzbp::sim
