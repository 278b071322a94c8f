/*
 * Sends and receives UDP datagrams for one destination, behind the byte-stream interface of
 * SocketIostream. The constructor resolves both addresses, sets up and binds the socket, joins the
 * group if the destination is multicast, and hands the descriptor to setup(). write() sends its
 * data as one datagram, while read() puts whole datagrams into rb_ and serves bytes from there, so
 * datagram boundaries are not kept. Waiting and flushing therefore have to consider rb_ as well as
 * the socket.
 */
#include "transport/udp_iostream.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/time.hpp"

namespace qzbp {

bool UdpIostream::is_multicast_host(const std::string& host) {
    int first = -1;
    const auto dot = host.find('.');
    const auto end = host.data() + (dot == std::string::npos ? host.size() : dot);
    const auto r = std::from_chars(host.data(), end, first);
    if (r.ec != std::errc() || r.ptr != end) return false;
    return first >= 224 && first <= 239;
}

UdpIostream::UdpIostream(const std::string& host, int port, double rx_timeout_ms, const std::string& local_host,
                         int local_port) {
    print_info(fmt::format("create udp client {}:{} => {}:{}", local_host, local_port, host, port));
    if (host.empty() || port <= 0 || port > 65535)
        throw Error(fmt::format("UdpIostream: bad destination {}:{}", host, port));
    multicast_ = is_multicast_host(host);
    dest_host_ = host;
    dest_port_ = port;
    dest_addr_ = socket_detail::resolve_ipv4(host);
    const std::string local = local_host.empty() ? std::string("0.0.0.0") : local_host;
    // Both addresses are resolved before the socket exists, so a failed lookup leaves nothing to
    // close.
    const std::uint32_t local_addr = socket_detail::resolve_ipv4(local);

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw ConnectionError(fmt::format("socket: {}", std::strerror(errno)));
    try {
        // Reads errno, so it must be called directly after the call that failed. Its exception
        // passes through the catch block below, which closes the descriptor.
        const auto fail = [&](const char* what) {
            throw ConnectionError(fmt::format("{} ({} => {}:{}): {}", what, local, host, port, std::strerror(errno)));
        };
        // Construction fails only if both options are refused. Plain SO_RCVBUF does not fail above
        // the system limit but is cut down to it, so the buffer may be smaller than asked for.
        const int rcvbuf = UDP_RCVBUF_SIZE;
        const int one = 1;
        // beyond net.core.rmem_max where the process may (CAP_NET_ADMIN)
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0 &&
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0)
            fail("SO_RCVBUF");
        // the count of datagrams dropped for want of room comes with each datagram
        (void)::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
        // Lets several sockets on this host bind the same port, as listeners of one multicast
        // group need to.
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail("SO_REUSEADDR");
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(local_port));
        if (multicast_) {
            // Group datagrams carry the group's address as destination, so a socket bound to the
            // local unicast address would not get them. The local address picks the interface
            // instead.
            sa.sin_addr.s_addr = htonl(INADDR_ANY);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) fail("bind");
            // With the wildcard address the system chooses the outgoing interface.
            if (local != "0.0.0.0") {
                in_addr ifaddr{};
                ifaddr.s_addr = local_addr;
                if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) != 0) fail("IP_MULTICAST_IF");
            }
            // The default of 1 would keep multicast datagrams on the local network.
            const unsigned char ttl = 255;
            if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) fail("IP_MULTICAST_TTL");
            print_debug(fmt::format("IP_ADD_MEMBERSHIP: {}", IP_ADD_MEMBERSHIP));
            // Without the membership the system need not deliver the group's datagrams to this
            // socket. It ends when the socket is closed.
            ip_mreq mreq{};
            mreq.imr_multiaddr.s_addr = dest_addr_;
            mreq.imr_interface.s_addr = local_addr;
            if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) fail("IP_ADD_MEMBERSHIP");
        } else {
            sa.sin_addr.s_addr = local_addr;
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) fail("bind");
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    setup(fd, rx_timeout_ms);
    set_iname(fmt::format("Udp({}:{},{}:{})", host, port, local, local_port));
}

void UdpIostream::write(ByteView data) {
    const FdUse use(*this);
    if (!use) throw ConnectionError(iname() + ": write on a closed socket");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(dest_port_));
    sa.sin_addr.s_addr = dest_addr_;
    const double limit_ms = write_timeout_ms();
    const double deadline = time_now_ms() + limit_ms;
    for (;;) {
        const ssize_t n = ::sendto(use.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        // A datagram is sent whole or not at all, so there is no remainder to send as in the TCP
        // write.
        if (n >= 0) return;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The send queue is full: wait until it drains, within the time-out.
            const double left = deadline - time_now_ms();
            if (left <= 0)
                throw TimeoutError(
                    fmt::format("{}: sendto: no room for {} bytes within {} ms", iname(), data.size(), limit_ms));
            // The result does not matter, since the loop tries sendto again. Waiting a slice at a
            // time lets a close() from another thread be noticed.
            poll_writable(std::min(left, 100.0));
            if (closed()) throw ConnectionError(iname() + ": closed during a write");
            continue;
        }
        if (errno != EINTR) throw ConnectionError(fmt::format("{}: sendto: {}", iname(), std::strerror(errno)));
    }
}

// Receives at most one datagram per call, and only if rb_ holds fewer than rlen bytes. With rlen 4
// and a 100-byte datagram, all 100 bytes enter rb_ and later calls take theirs without touching
// the socket. A time-out gives nullopt, unlike the base class, and bytes already buffered stay
// there.
std::optional<Bytes> UdpIostream::read(std::size_t rlen) {
    check_interrupt();
    if (rb_.size() < rlen) {
        const FdUse use(*this);
        if (!use) return std::nullopt;
        const double t = timeout().value_or(0);
        if (t > 0 && !poll_readable(t)) return std::nullopt;
        // Allocated at the first receive and reused afterwards.
        if (datagram_.empty()) datagram_.resize(UDP_DATAGRAM_MAX);
        sockaddr_in from{};
        iovec iov{datagram_.data(), datagram_.size()};
        // Room for one control message, the 32-bit drop count; aligned because the CMSG macros
        // access it as a cmsghdr.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(use.fd(), &msg, MSG_DONTWAIT);
        if (n < 0 || closed()) return std::nullopt;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
            std::uint32_t count = 0;  // since the socket was made, wrapping at 2^32
            std::memcpy(&count, CMSG_DATA(c), sizeof count);
            // datagrams are read in the order they came, so the count only grows
            const auto more = static_cast<std::uint32_t>(count - static_cast<std::uint32_t>(dropped_));
            // The unsigned difference survives the wrap: low bits 0xFFFFFFFE followed by a count
            // of 3 add 5. A difference of 2^31 or more would mean a step backwards and is ignored.
            if (more < 0x80000000u) dropped_ += more;
        }
        rb_.push(ByteView(datagram_.data(), static_cast<std::size_t>(n)));
        // The sender of the newest datagram, which need not be the source of the bytes returned
        // below if older ones were still buffered.
        recv_address_ = socket_detail::ipv4_text(from.sin_addr.s_addr);
        recv_port_ = ntohs(from.sin_port);
    }
    return rb_.read(rlen);
}

bool UdpIostream::wait_for_data(double timeout_ms) {
    // The rest of a datagram has already left the socket, so a poll would not report it.
    if (!rb_.empty()) return true;
    return SocketIostream::wait_for_data(timeout_ms);
}

void UdpIostream::flush_input() {
    // Drops what was already received; the base class then discards what still waits in the
    // socket.
    rb_.clear();
    SocketIostream::flush_input();
}

}  // namespace qzbp
