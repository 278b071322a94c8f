#pragma once
// OvisClient: discovery and addressing over one transport stream.
//
// A query asks every device on the medium to report; reports create or
// refresh OvisDevice records. Device-protocol bytes travel in data packets
// addressed by MAC, so one shared medium carries several conversations:
// recv_data hands up only the packets of the device asked for.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ovis/ovis_packet.hpp"
#include "toolkit/data_object.hpp"
#include "transport/iostream.hpp"

namespace qzbp {

// The device list is bounded, so that a medium flooded with reports from
// ever new MACs cannot make it grow without limit: by count (at least what
// the largest default scan may record) and by the bytes its records hold.
inline constexpr std::size_t OVIS_MAX_DEVICES = 65535;
inline constexpr std::size_t OVIS_MAX_DEVICE_BYTES = std::size_t{128} << 20;
// What one record costs beyond its texts (the record, its parsed service
// information's tree and the list's bookkeeping), counted against the bound.
inline constexpr std::size_t OVIS_DEVICE_OVERHEAD = 512;
// On streams that need it, a query goes out after this long without sending.
inline constexpr double OVIS_KEEPALIVE_MS = 5000;

class OvisDevice {
public:
    // `mac` must hold exactly six bytes (ValueError otherwise). Service
    // information is parsed at once: it must be a JSON object or list.
    explicit OvisDevice(ByteView mac, std::optional<std::string> serv_info = std::nullopt);
    explicit OvisDevice(const OvisMac& mac, std::optional<std::string> serv_info = std::nullopt);

    // Two lower-case hex digits per byte joined by `sep`; run together when empty.
    std::string mac_hex(std::string_view sep = "") const;

    OvisMac mac{};
    std::optional<std::string> serv_info;
    std::shared_ptr<DataObject> services;  // null when there is no service information
    // For UDP, the address of the datagram that carried its latest report
    // (empty otherwise).
    std::string source_address;
    // From a report-MAC record, when one was heard (empty otherwise).
    std::string name;
    std::string protocol;

private:
    void parse_services();
};

class OvisClient {
public:
    // The stream is not owned and never closed here. `mtu`: largest single
    // write; `mfu`: largest packet, header included.
    explicit OvisClient(Iostream& stream, std::size_t mtu = 1024, std::size_t mfu = 1024);

    Iostream& iostream() { return *iostream_; }

    void send_query();
    // Writes a packet in pieces of at most mtu bytes; a packet longer than
    // mfu is rejected (ValueError) before anything is written.
    void send_raw(ByteView packet);
    void send_data(const OvisDevice& device, ByteView data);
    // The payload of the next data packet from `device`, or null once
    // `timeout_ms` passed. A header hunt that finds nothing in
    // min(timeout_ms, 5000) ms throws the stream's TimeoutError.
    std::optional<Bytes> recv_data(const OvisDevice& device, double timeout_ms);
    // The next device not handed out before, or null after `timeout_ms`.
    // Packets already waiting on the stream are taken first; a query goes
    // out (unless timeout_ms is 0) only when none of them names a device not
    // handed out yet, so the call is about to wait for new reports, or as
    // the keep-alive of a stream that needs one.
    std::shared_ptr<OvisDevice> query(double timeout_ms);
    // Takes in the packets already waiting on the stream, without a query
    // and without handing devices out, until none is left or `timeout_ms`
    // passed; whether the stream still held data then (devices heard this
    // way count in waiting()).
    bool take_waiting(double timeout_ms);
    // Adds the device or refreshes the record with its MAC; returns the
    // record kept (null when the list is full: see full()).
    std::shared_ptr<OvisDevice> device_update(const std::shared_ptr<OvisDevice>& device);
    void report_packet_handle(const OvisHeader& header, ByteView payload);

    std::shared_ptr<OvisDevice> find(const OvisMac& mac) const;

    // Whether a new device was turned away by the bound, and how many
    // reports of devices not in the list were ignored for it.
    bool full() const { return ignored_ > 0; }
    std::size_t ignored() const { return ignored_; }
    // Bytes counted against max_bytes by the records held.
    std::size_t bytes_held() const { return bytes_held_; }
    // Devices heard but not handed out by query yet.
    std::size_t waiting() const { return devices.size() - query_index; }

    std::vector<std::shared_ptr<OvisDevice>> devices;
    std::size_t query_index = 0;
    std::size_t mtu;
    std::size_t mfu;
    double last_send_time = 0;
    // Bounds of the device list (see OVIS_MAX_DEVICES).
    std::size_t max_devices = OVIS_MAX_DEVICES;
    std::size_t max_bytes = OVIS_MAX_DEVICE_BYTES;

private:
    // Reads one packet when the stream holds one (header, then payload
    // until `deadline`) and hands a report on; false when nothing was read.
    bool read_packet(double deadline);
    // Whether the stream holds data now (false when it cannot tell).
    bool data_waiting();
    // What a record costs against max_bytes.
    static std::size_t cost(const OvisDevice& device);
    static std::uint64_t mac_key(const OvisMac& mac);
    // One read of `length` bytes (nothing for 0); what came, possibly short.
    Bytes read_once(std::size_t length);
    // The payload of a packet whose header was read: pieces gathered until
    // `length` bytes or the deadline (time_now_ms), whichever comes first.
    Bytes read_payload(std::size_t length, double deadline);
    // A header from query's 12-byte read, resynchronising on the tags when
    // they start inside it.
    std::optional<OvisHeader> header_from(const Bytes& bytes);
    // report_packet_handle for a report read off the stream: a malformed one
    // (a MAC record of another size, information that is not JSON) is
    // dropped with a warning naming where it came from, so one faulty device
    // or stray datagram on a shared medium hides nobody else.
    void take_report(const OvisHeader& header, ByteView payload);
    // Where the packet being read came from: the stream, and for UDP the
    // sender's address.
    std::string source_text() const;

    Iostream* iostream_;
    mutable std::unordered_map<std::uint64_t, std::size_t> index_;  // MAC -> place in devices
    std::size_t bytes_held_ = 0;
    std::size_t ignored_ = 0;
    std::string report_source_;  // sender of the report being handled
};

}  // namespace qzbp
