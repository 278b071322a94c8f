#pragma once
// UdpIostream: a UDP socket to one destination, unicast or multicast.
//
// A multicast stream (destination 224.x to 239.x) binds to all local
// addresses at `local_port`, joins the group on `local_host` and sends every
// write to the group; it receives whatever reaches its port from any sender.
// Datagrams are read whole into a read-ahead buffer; the sender of the last
// one is kept in recv_address()/recv_port().
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "toolkit/rbuffer.hpp"
#include "transport/socket_iostream.hpp"

namespace qzbp {

// Receive buffer asked for (the system caps it at net.core.rmem_max unless
// the process may go beyond it): a query makes every device on the network
// answer at once, and thousands of reports arrive faster than discovery
// takes them.
inline constexpr int UDP_RCVBUF_SIZE = 8 << 20;
inline constexpr std::size_t UDP_DATAGRAM_MAX = 1048576;

class UdpIostream : public SocketIostream {
public:
    UdpIostream(const std::string& host, int port, double rx_timeout_ms = 0, const std::string& local_host = "0.0.0.0",
                int local_port = 0);

    void write(ByteView data) override;
    std::optional<Bytes> read(std::size_t rlen = 1) override;
    bool wait_for_data(double timeout_ms = 0) override;
    void flush_input() override;
    bool need_keepalive() const override { return true; }

    bool is_multicast() const { return multicast_; }
    const std::string& dest_host() const { return dest_host_; }
    int dest_port() const { return dest_port_; }
    const std::string& recv_address() const { return recv_address_; }
    int recv_port() const { return recv_port_; }
    std::size_t buffered() const { return rb_.size(); }
    // Datagrams the system dropped because the receive buffer was full, as
    // far as it has told (it tells with the next datagram that is read).
    std::uint64_t dropped() const { return dropped_; }

    // Whether `host` is a multicast group address (first number 224 to 239).
    static bool is_multicast_host(const std::string& host);

private:
    bool multicast_ = false;
    std::string dest_host_;
    int dest_port_ = 0;
    std::uint32_t dest_addr_ = 0;  // network order
    RBuffer rb_;
    Bytes datagram_;  // receive buffer, one datagram at most
    std::string recv_address_;
    int recv_port_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace qzbp
