/*
 * Finds devices on a shared stream by sending queries and collecting reports, and exchanges data
 * packets with one device by its MAC. Here query and take_waiting pull packets through
 * read_packet, while recv_data hunts for the tags itself; both ways hand reports to take_report,
 * which leads through report_packet_handle to device_update, where records are added or refreshed.
 * The devices list only grows here, query_index marks how far query has handed it out, and index_
 * and bytes_held_ must follow its contents. Sending a query or data stamps last_send_time, from
 * which the keep-alive is timed.
 */
#include "ovis/ovis_client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "toolkit/errors.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"
#include "toolkit/text.hpp"
#include "toolkit/rbuffer.hpp"
#include "toolkit/time.hpp"
#include "transport/iostream_debug.hpp"
#include "transport/udp_iostream.hpp"

namespace qzbp {

namespace {

// Text of a zero-padded field: up to the first zero byte.
std::string padded_text(const Value& v) {
    if (!v.is_bytes()) return v.is_str() ? v.as_str() : std::string();
    const Bytes& b = v.as_bytes();
    return std::string(b.begin(), std::find(b.begin(), b.end(), 0));
}

}  // namespace

// ---------------------------------------------------------------- OvisDevice

OvisDevice::OvisDevice(ByteView mac_bytes, std::optional<std::string> info) : serv_info(std::move(info)) {
    // Checked before the copy because mac is a fixed array of six bytes, and a longer input would
    // be written past its end.
    if (mac_bytes.size() != mac.size())
        throw ValueError(fmt::format("OvisDevice: a MAC has 6 bytes, not {}", mac_bytes.size()));
    std::copy(mac_bytes.begin(), mac_bytes.end(), mac.begin());
    parse_services();
}

OvisDevice::OvisDevice(const OvisMac& m, std::optional<std::string> info) : mac(m), serv_info(std::move(info)) {
    parse_services();
}

void OvisDevice::parse_services() {
    services.reset();
    if (!serv_info || serv_info->empty()) return;
    // Only a JSON object or list: a bare JSON text would otherwise be taken
    // as a file name by DataObject loading.
    const Value v = json_parse(*serv_info, JsonObjects::record);
    if (!v.is_object() && !v.is_list() && !v.is_map())
        throw ValueError(fmt::format("ovis device {}: service information is not a JSON object", mac_hex(" ")));
    services = std::make_shared<DataObject>(v);
}

std::string OvisDevice::mac_hex(std::string_view sep) const {
    std::string out;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i > 0) out += sep;
        out += fmt::format("{:02x}", mac[i]);
    }
    return out;
}

// ---------------------------------------------------------------- OvisClient

OvisClient::OvisClient(Iostream& stream, std::size_t mtu_, std::size_t mfu_)
    : mtu(mtu_), mfu(mfu_), iostream_(&stream) {
    // With an mtu of 0 the loop in send_raw would never advance.
    if (mtu == 0) throw ValueError("OvisClient: mtu must be at least 1");
}

void OvisClient::send_query() {
    iostream_->write(ovis_packet_make(OVIS_CODE_QUERY));
    last_send_time = time_now_ms();
}

void OvisClient::send_raw(ByteView packet) {
    if (packet.size() > mfu)
        throw FrameSizeError(fmt::format("ovis packet of {} bytes exceeds mfu {}", packet.size(), mfu));
    // With an mtu of 1024 and an mfu raised to 4096, a packet of 2500 bytes goes out as writes of
    // 1024, 1024 and 452 bytes; with the default limits a packet that passes the check fits in one
    // write.
    for (std::size_t off = 0; off < packet.size(); off += mtu)
        iostream_->write(packet.subspan(off, std::min(mtu, packet.size() - off)));
}

void OvisClient::send_data(const OvisDevice& device, ByteView data) {
    send_raw(ovis_packet_make(OVIS_CODE_DATA, device.mac, data));
    last_send_time = time_now_ms();
}

Bytes OvisClient::read_once(std::size_t length) {
    if (length == 0) return {};
    auto got = iostream_->read(length);
    return got ? std::move(*got) : Bytes{};
}

Bytes OvisClient::read_payload(std::size_t length, double deadline) {
    // The first read is made even when the deadline has passed, so bytes that already arrived are
    // still collected. Later reads ask only for the remainder, so they do not run into the next
    // packet.
    Bytes payload = read_once(length);
    // A packet may arrive in pieces: notifications of a BLE module, bytes of
    // a serial line, datagrams of a packet longer than the mtu.
    while (payload.size() < length && time_now_ms() <= deadline) {
        check_interrupt();
        const Bytes more = read_once(length - payload.size());
        if (more.empty()) sleep_ms(1);
        payload.insert(payload.end(), more.begin(), more.end());
    }
    return payload;
}

std::optional<Bytes> OvisClient::recv_data(const OvisDevice& device, double timeout_ms) {
    const double deadline = time_now_ms() + timeout_ms;
    for (;;) {
        check_interrupt();
        const double now = time_now_ms();
        if (now > deadline) return std::nullopt;
        // Waiting for data sends nothing by itself, so a stream that needs traffic gets a query
        // here once 5000 ms have passed since the last send. The check runs between hunts, not
        // during one.
        if (iostream_->need_keepalive() && now - last_send_time >= OVIS_KEEPALIVE_MS) send_query();
        const Bytes raw = iostream_->read_len_with_header(OVIS_TAGS, OVIS_HEADER_LEN, std::min(timeout_ms, 5000.0));
        const auto header = ovis_header_decode(raw);
        if (!header) {
            // Bytes that do not decode as a header give no length to skip by, so the input is
            // discarded and the hunt starts afresh.
            iostream_->flush_input();
        } else if (header->code == OVIS_CODE_REPORT || header->code == OVIS_CODE_REPORT_MAC) {
            const Bytes payload = read_payload(header->length, deadline);
            if (payload.size() == header->length) take_report(*header, payload);
        } else if (header->code == OVIS_CODE_DATA && header->mac == device.mac) {
            // The hunt may have used up the time; then one read takes what is already there
            // instead of waiting, and a complete payload is still returned.
            const double left = deadline - time_now_ms();
            const Bytes payload = left > 0 ? iostream_->read_len(header->length, left) : read_once(header->length);
            if (payload.size() == header->length) return payload;
            print_error(fmt::format("error: len(payload) != header.length: {}, {}", payload.size(), header->length));
            iostream_->flush_input();
        }
        // Not the awaited packet: its payload bytes are skipped by the next hunt.
        sleep_ms(1);
    }
}

std::optional<OvisHeader> OvisClient::header_from(const Bytes& bytes) {
    if (auto h = ovis_header_decode(bytes)) return h;
    // Find where the tags (or their beginning, at the end) start inside the
    // bytes, and complete the header from the stream: garbage before a
    // packet then costs the garbage only.
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        // Near the end only the bytes present can be compared. With a match at offset 5 of a
        // 12-byte read, head keeps 7 bytes and 5 more are read. Since i starts at 1, head is
        // shorter than a header and the subtraction below cannot wrap. The first match decides;
        // later offsets are not tried.
        const std::size_t n = std::min(OVIS_TAGS.size(), bytes.size() - i);
        if (!std::equal(OVIS_TAGS.begin(), OVIS_TAGS.begin() + static_cast<std::ptrdiff_t>(n),
                        bytes.begin() + static_cast<std::ptrdiff_t>(i)))
            continue;
        Bytes head(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
        const Bytes more = read_once(OVIS_HEADER_LEN - head.size());
        head.insert(head.end(), more.begin(), more.end());
        return ovis_header_decode(head);
    }
    return std::nullopt;
}

bool OvisClient::read_packet(double deadline) {
    const auto got = iostream_->read(OVIS_HEADER_LEN);
    // The result tells whether the stream yielded anything, not whether a packet was accepted:
    // query sleeps on false and reads on at once on true.
    if (!got || got->empty()) return false;
    const auto header = header_from(*got);
    if (!header) return true;  // not a packet start: dropped
    const Bytes payload = read_payload(header->length, deadline);
    if (payload.size() == header->length) {
        // Payloads of data packets are consumed too and then ignored by take_report, so the next
        // read begins after them.
        take_report(*header, payload);
    } else {
        print_error(fmt::format("error: len(payload) != header.length: {}, {}", payload.size(), header->length));
        iostream_->flush_input();
    }
    return true;
}

bool OvisClient::data_waiting() {
    try {
        return iostream_->wait_for_data(0);
    } catch (const NotImplemented&) {
        return false;  // cannot tell: the call queries as it always did
    }
}

std::shared_ptr<OvisDevice> OvisClient::query(double timeout_ms) {
    const double deadline = time_now_ms() + timeout_ms;
    // Every device answers every query: a query while reports of devices not
    // handed out yet are waiting would only make all of them answer again
    // (N devices, N queries: N * N reports). So what is waiting comes first,
    // and a query goes out only when this call is about to wait.
    while (devices.size() <= query_index && time_now_ms() <= deadline && data_waiting()) {
        check_interrupt();
        read_packet(deadline);
    }
    const bool keepalive = iostream_->need_keepalive() && time_now_ms() - last_send_time >= OVIS_KEEPALIVE_MS;
    // Both reasons share one query per call. When a device heard earlier is still to be handed
    // out, only a due keep-alive sends; with timeout_ms 0 nothing is sent at all.
    if (timeout_ms != 0 && (devices.size() <= query_index || keepalive)) send_query();
    while (devices.size() <= query_index && time_now_ms() <= deadline) {
        check_interrupt();
        // Sleeps 100 ms after an empty read, only 30 when 30 ms are left, and at least 1, so the
        // loop neither overshoots the deadline by much nor spins.
        if (!read_packet(deadline)) sleep_ms(std::min(100.0, std::max(1.0, deadline - time_now_ms())));
    }
    if (devices.size() > query_index) return devices[query_index++];
    return nullptr;
}

bool OvisClient::take_waiting(double timeout_ms) {
    const double deadline = time_now_ms() + timeout_ms;
    while (data_waiting()) {
        if (time_now_ms() > deadline) return true;
        check_interrupt();
        read_packet(deadline);
    }
    return false;
}

std::string OvisClient::source_text() const {
    std::string text = iostream_->iname();
    if (const auto* udp = dynamic_cast<const UdpIostream*>(&iostream_unwrap(*iostream_));
        udp && !udp->recv_address().empty())
        text += fmt::format(" from {}:{}", udp->recv_address(), udp->recv_port());
    return text;
}

void OvisClient::take_report(const OvisHeader& header, ByteView payload) {
    if (header.code != OVIS_CODE_REPORT && header.code != OVIS_CODE_REPORT_MAC) return;
    const auto* udp = dynamic_cast<const UdpIostream*>(&iostream_unwrap(*iostream_));
    // Set before handling because device_update copies it into the record, and cleared on both
    // ways out so that a later direct call of device_update does not inherit this sender.
    report_source_ = udp ? udp->recv_address() : std::string();
    try {
        report_packet_handle(header, payload);
        report_source_.clear();
    } catch (const std::exception& e) {
        OvisDevice sender(header.mac);
        print_warn(fmt::format("ovis: malformed report (code {}, {} bytes) of mac {} in {} dropped: {}", header.code,
                               payload.size(), sender.mac_hex(" "), source_text(), escape_control(e.what())));
        report_source_.clear();
    }
}

std::uint64_t OvisClient::mac_key(const OvisMac& mac) {
    std::uint64_t k = 0;
    // Six bytes fill 48 of the 64 bits, so different MACs give different keys; 00 00 00 00 01 02
    // becomes 258.
    for (const auto b : mac) k = (k << 8) | b;
    return k;
}

std::shared_ptr<OvisDevice> OvisClient::find(const OvisMac& mac) const {
    // Only a difference in count triggers the rebuild, so code that replaces a record in place
    // must keep its MAC, or lookups go wrong. With duplicate MACs emplace keeps the first.
    if (index_.size() != devices.size()) {
        // records appended to the list directly
        index_.clear();
        for (std::size_t i = 0; i < devices.size(); ++i) index_.emplace(mac_key(devices[i]->mac), i);
    }
    const auto it = index_.find(mac_key(mac));
    return it == index_.end() ? nullptr : devices[it->second];
}

std::size_t OvisClient::cost(const OvisDevice& device) {
    // The text is held twice, as text and as the parsed tree, which takes
    // about three times its size again.
    const std::size_t text = device.serv_info ? device.serv_info->size() : 0;
    // A record with 100 bytes of service text, a name of 5 and nothing else counts 512 + 400 + 5 =
    // 917 bytes.
    return OVIS_DEVICE_OVERHEAD + 4 * text + device.name.size() + device.protocol.size() + device.source_address.size();
}

std::shared_ptr<OvisDevice> OvisClient::device_update(const std::shared_ptr<OvisDevice>& device) {
    if (!report_source_.empty()) device->source_address = report_source_;
    if (auto known = find(device->mac)) {
        const std::size_t before = cost(*known);
        OvisDevice next = *known;
        // A report without service information (report-MAC) keeps what an
        // earlier report told.
        if (device->serv_info) {
            next.serv_info = device->serv_info;
            next.services = device->services;
        }
        if (!device->name.empty()) next.name = device->name;
        if (!device->protocol.empty()) next.protocol = device->protocol;
        if (!device->source_address.empty()) next.source_address = device->source_address;
        // The changes were made on a copy so that its cost can be weighed first: growth from 917
        // to 1317 bytes needs 400 free under max_bytes. When it fits, the record is overwritten in
        // place, so callers already holding the pointer see the refresh.
        const std::size_t after = cost(next);
        // a refresh that would outgrow the bound keeps what the record held
        if (after <= before || bytes_held_ - before + after <= max_bytes) {
            *known = std::move(next);
            bytes_held_ = bytes_held_ - before + after;
        }
        if (can_print(LEVEL_DEBUG)) print_debug(fmt::format("update ovis device=({})", known->mac_hex(" ")));
        return known;
    }
    const std::size_t c = cost(*device);
    if (devices.size() >= max_devices || bytes_held_ + c > max_bytes) {
        if (ignored_++ == 0)
            print_warn(fmt::format(
                "ovis: device list of {} full ({} devices, {} bytes held; at most {} devices, {} "
                "bytes): devices not heard before, from {} on, are not recorded",
                iostream_->iname(), devices.size(), bytes_held_, max_devices, max_bytes, device->mac_hex(" ")));
        return nullptr;
    }
    if (can_print(LEVEL_DEBUG)) print_debug(fmt::format("new ovis device={}", device->mac_hex(" ")));
    // The new record's place is the list size before push_back. Adding to both together keeps the
    // counts equal, so find need not rebuild the index.
    index_.emplace(mac_key(device->mac), devices.size());
    devices.push_back(device);
    bytes_held_ += c;
    return device;
}

void OvisClient::report_packet_handle(const OvisHeader& header, ByteView payload) {
    if (header.code == OVIS_CODE_REPORT_MAC) {
        static const OvisReportMacT record;
        const DataObject r = record.unpack(payload);  // another size: ValueError naming the record
        OvisMac mac{};
        for (std::size_t i = 0; i < mac.size(); ++i)
            mac[i] = static_cast<std::uint8_t>(r.get_int(fmt::format("mac{}", i + 1)));
        auto dev = std::make_shared<OvisDevice>(mac);
        dev->protocol = padded_text(r.attr("protocol"));
        dev->name = padded_text(r.attr("name"));
        device_update(dev);
        // Device text is printed escaped; the record keeps it exact.
        if (can_print(LEVEL_INFO))
            print_info(fmt::format("OVIS_CODE_REPORT_MAC: protocol={} mac={} name={}", escape_control(dev->protocol),
                                   dev->mac_hex(" "), escape_control(dev->name)));
    } else if (header.code == OVIS_CODE_REPORT) {
        // The result of read_len below is dereferenced unchecked, so a payload too short for the
        // MAC must be turned away first.
        if (payload.size() < 6) {
            print_warn(fmt::format("OVIS_CODE_REPORT: payload of {} bytes has no MAC", payload.size()));
            return;
        }
        RBuffer rb(payload);
        const Bytes mac = *rb.read_len(6);
        auto info = rb.read_str();
        // Building the record parses the text, so bad information throws before device_update runs
        // and an earlier record of that MAC stays unchanged.
        device_update(std::make_shared<OvisDevice>(mac, std::move(info)));
    }
}

}  // namespace qzbp
