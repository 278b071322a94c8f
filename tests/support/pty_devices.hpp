/*
 * The constructor opens the pty and starts one thread, which collects bytes from the master, cuts
 * Ovis packets out of them and writes the replies back to the same descriptor. A query packet
 * leads to report_of for the devices that report, a data packet to answer for the device whose MAC
 * it carries, and both build their packets with raw_ovis. A test opens path() as its port and may
 * read the two counters while the thread runs, so these are atomic. The device list is not changed
 * after construction, which is why the thread reads it without a lock.
 */
#pragma once
// A scripted device population on the far end of a pty pair: the scanner
// opens the pty's slave as its serial port; these devices read the master.
// Every Ovis query is answered with one report per device, in the form each
// device is set to give; a device answers the protocol-mode handshake and
// SYSINFO GET / EXIT over QZBP inside Ovis data packets.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ovis/ovis_packet.hpp"
#include "protocol/frame_codec.hpp"
#include "toolkit/bytes.hpp"

namespace qzbp::testing_support {

// Silent has no case in report_of, where it would fall into the default branch; handle filters it
// out before asking for a report. A silent device still answers data packets sent to its MAC.
enum class ReportForm {
    ServiceInfo,  // code 20 with the system information as its service information
    EmptyInfo,    // code 20 with no service information: discovery asks over QZBP
    EmptyObject,  // code 20 with "{}": the same
    MacOnly,      // code 1, the 72-byte record: the same
    Silent,       // hears queries, never reports
};

// The defaults describe a device that reports its system information and accepts the handshake, so
// a test sets only the members it wants to differ.
struct ScriptedDevice {
    OvisMac mac;
    ReportForm form = ReportForm::ServiceInfo;
    std::string sysinfo = R"({"qzbps_server": {"ver": "1.2.0", "mfu": 1024, "mtu": 1024}})";
    bool handshake = true;  // answers "+++AT" (servers before 1.1.0)
};

// Lays out tags, code, MAC, a two-byte length with the low byte first, then the payload. A payload
// of 300 bytes (0x012C) gives the length bytes 0x2C, 0x01. Two bytes hold at most 65535, so longer
// payloads do not fit this form.
inline Bytes raw_ovis(std::uint8_t code, const OvisMac& mac, ByteView payload) {
    Bytes p(OVIS_TAGS.begin(), OVIS_TAGS.end());
    p.push_back(code);
    p.insert(p.end(), mac.begin(), mac.end());
    p.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    p.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

inline Bytes report_of(const ScriptedDevice& d) {
    switch (d.form) {
        case ReportForm::MacOnly: {
            // The record starts as zeros, so the texts copied without their terminators still end
            // in a zero byte and unused fields stay zero.
            Bytes rec(OVIS_REPORT_MAC_LEN, 0);
            const char proto[] = "qzbp";
            std::memcpy(rec.data(), proto, sizeof proto - 1);
            // The MAC begins at offset 32 and the name follows at 38, so the copies must keep
            // these offsets whatever the length of the texts.
            std::copy(d.mac.begin(), d.mac.end(), rec.begin() + 32);
            const char name[] = "scripted";
            std::memcpy(rec.data() + 38, name, sizeof name - 1);
            return raw_ovis(OVIS_CODE_REPORT_MAC, d.mac, rec);
        }
        // The payload is the MAC, the information text and a closing zero byte. With EmptyInfo the
        // text is empty and the zero byte directly follows the MAC.
        default: {
            Bytes payload(d.mac.begin(), d.mac.end());
            const std::string info = d.form == ReportForm::ServiceInfo   ? d.sysinfo
                                     : d.form == ReportForm::EmptyObject ? "{}"
                                                                         : "";
            payload.insert(payload.end(), info.begin(), info.end());
            payload.push_back(0);
            return raw_ovis(OVIS_CODE_REPORT, d.mac, payload);
        }
    }
}

class PtyDevices {
public:
    explicit PtyDevices(std::vector<ScriptedDevice> devices) : devices_(std::move(devices)) {
        char name[256] = {};
        termios raw{};
        ::cfmakeraw(&raw);
        // Raw mode keeps the terminal layer from echoing or translating bytes of the binary
        // packets. The slave stays open here too, so the master does not see a hang-up when the
        // program under test closes its port.
        if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
        path_ = name;
        // The thread starts last because serve uses master_ at once.
        thread_ = std::thread([this] { serve(); });
    }
    // The poll in serve times out after 20 ms, so an idle thread soon sees stop_. Joining before
    // the closes keeps the thread from using a descriptor that is already closed.
    ~PtyDevices() {
        stop_ = true;
        thread_.join();
        ::close(master_);
        ::close(slave_);
    }
    const std::string& path() const { return path_; }
    int queries() const { return queries_; }
    int data_packets() const { return data_packets_; }

private:
    // A write may take only part of the packet, so the loop goes on from the offset reached. On an
    // error the rest is dropped without a report.
    void send(const Bytes& b) {
        std::size_t off = 0;
        while (off < b.size()) {
            const ssize_t n = ::write(master_, b.data() + off, b.size() - off);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }

    void serve() {
        // The buffer outlives a single read, since a packet can arrive in several pieces or
        // several packets in one piece.
        Bytes buf;
        std::uint8_t chunk[4096];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0) continue;
            buf.insert(buf.end(), chunk, chunk + n);
            handle(buf);
        }
    }

    void handle(Bytes& buf) {
        // Goes round once per complete packet, so packets that came in together are all handled
        // before the next read.
        for (;;) {
            const auto it = std::search(buf.begin(), buf.end(), OVIS_TAGS.begin(), OVIS_TAGS.end());
            buf.erase(buf.begin(), it);
            if (buf.size() < OVIS_HEADER_LEN) return;
            const auto h = ovis_header_decode(ByteView(buf.data(), OVIS_HEADER_LEN));
            if (!h || buf.size() < OVIS_HEADER_LEN + h->length) return;
            // The payload is copied out before the erase below removes those bytes from the
            // buffer.
            const Bytes payload(buf.begin() + OVIS_HEADER_LEN, buf.begin() + OVIS_HEADER_LEN + h->length);
            buf.erase(buf.begin(), buf.begin() + OVIS_HEADER_LEN + h->length);
            if (h->code == OVIS_CODE_QUERY) {
                ++queries_;
                for (const auto& d : devices_)
                    if (d.form != ReportForm::Silent) send(report_of(d));
            } else if (h->code == OVIS_CODE_DATA) {
                ++data_packets_;
                for (const auto& d : devices_)
                    if (d.mac == h->mac) answer(d, payload);
            }
        }
    }

    // Replies in the name of d to one data payload: either the handshake text or a binary request
    // frame. Anything else gets no answer.
    void answer(const ScriptedDevice& d, const Bytes& request) {
        const std::string text(request.begin(), request.end());
        if (text == "+++AT") {
            if (d.handshake) send(raw_ovis(OVIS_CODE_DATA, d.mac, Bytes{'A', 'T', '+', 'O', 'K', '\r', '\n'}));
            return;
        }
        // The length check comes first because bytes up to index 11 are read below.
        if (request.size() < 14 || request[0] != 0x55) return;
        const int seq = request[4];
        // The command id sits above the two lowest bits of a little-endian 16-bit field. Bytes
        // 0x71, 0x01 make 0x171, and shifting right by two gives 92.
        const long id = (request[10] | (request[11] << 8)) >> 2;
        Bytes payload{0, 0, 0, 0};  // status 0
        if (id == 92) {             // SYSINFO
            payload.insert(payload.end(), d.sysinfo.begin(), d.sysinfo.end());
            payload.push_back(0);
        }
        // The answer carries the request's sequence plus one, kept to a byte, so 255 is answered
        // with 0. Commands other than 92 get the bare status.
        send(raw_ovis(OVIS_CODE_DATA, d.mac,
                      qz_pack_cmd(id, payload, true, false, QZ_DEFAULT_FLOWID, (seq + 1) & 0xFF)));
    }

    std::vector<ScriptedDevice> devices_;
    int master_ = -1, slave_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0}, data_packets_{0};
    std::thread thread_;
};

}  // namespace qzbp::testing_support
