/*
 * Turns frames into single JSON lines and delivers them to a file, standard output or a callback.
 * The constructor fixes the destination for the life of the object. frame() has describe() decode
 * the header and adds the time stamp, while raw() builds its line without decoding. Both end in
 * emit(), which holds the mutex for the whole delivery so that lines from several devices do not
 * mix.
 */
#include "frame_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "protocol/code_tables.hpp"
#include "protocol/frame_codec.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/time.hpp"

namespace qzbp::sim {

namespace {

std::string json_escape(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

FrameLog::FrameLog(const std::string& path) {
    if (path == "-") {
        to_stdout_ = true;
        return;
    }
    // Owner-only when new, and never through a link planted at the path.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A failed open throws, so no half-usable log exists.
    if (fd_ < 0) throw FileError("cannot open frame log " + path + ": " + std::strerror(errno));
}

FrameLog::~FrameLog() {
    if (fd_ >= 0) ::close(fd_);
}

// The sink must hold a callable: emit() treats an empty one as absent and would go on to write to
// descriptor -1, losing the line.
FrameLog::FrameLog(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}

std::string FrameLog::describe(std::string_view mac, std::string_view dir, ByteView b, std::string_view fault,
                               std::size_t secret_from) {
    std::string line = fmt::format(R"("mac":"{}","dir":"{}")", mac, dir);
    const auto h = qz_header_decode(b);
    if (h && h->has_kind_header && h->magic == QZ_TAG_VAL) {
        if (h->kind == QZ_TRANS_TYPE_CMD) {
            // An id missing from the table is logged as "unknown" with its number, so the frame
            // can still be identified.
            const auto cmd = qz_cmd_find_by_val(h->id);
            line += fmt::format(R"(,"kind":"CMD","name":"{}","id":{},"seq":{},"type":"{}","resp":{})",
                                cmd ? json_escape(cmd->name) : "unknown", h->id, h->seq, h->isset ? "SET" : "GET",
                                h->isresp ? "true" : "false");
        } else if (h->kind == QZ_TRANS_TYPE_EVENT) {
            const auto evt = qz_event_find_by_val(h->id);
            line += fmt::format(R"(,"kind":"EVENT","name":"{}","id":{},"seq":{})",
                                evt ? json_escape(evt->name) : "unknown", h->id, h->seq);
        } else {
            line += fmt::format(R"(,"kind":"{}","seq":{})", str_packet_type(h->kind), h->seq);
        }
        // secret_from counts from the start of the payload, not of the frame. With 10 payload
        // bytes and secret_from 4, four bytes are printed and the line is marked masked; NO_SECRET
        // is the largest size_t, so min() then keeps the whole payload. "len" stays the full frame
        // size either way.
        const ByteView payload = qz_cmd_payload_view(b);
        line += fmt::format(R"(,"len":{},"payload":"{}")", b.size(),
                            hex_str(payload.first(std::min(secret_from, payload.size()))));
        if (secret_from < payload.size()) line += R"(,"secret":"masked")";
    } else {
        line += fmt::format(R"(,"kind":"RAW","len":{},"payload":"{}")", b.size(), hex_str(b));
    }
    if (!fault.empty()) line += fmt::format(R"(,"fault":"{}")", json_escape(fault));
    return line;
}

void FrameLog::frame(std::string_view mac, std::string_view dir, ByteView bytes, std::string_view fault,
                     std::size_t secret_from) {
    emit(fmt::format(R"({{"t":{:.3f},{}}})", time_now_ms(), describe(mac, dir, bytes, fault, secret_from)));
}

void FrameLog::raw(std::string_view mac, std::string_view dir, ByteView bytes) {
    emit(fmt::format(R"({{"t":{:.3f},"mac":"{}","dir":"{}","kind":"RAW","len":{},"payload":"{}"}})", time_now_ms(), mac,
                     dir, bytes.size(), hex_str(bytes)));
}

// The sink runs with the mutex held, so it must not log to the same object.
void FrameLog::emit(const std::string& line) {
    std::lock_guard lock(mu_);
    if (sink_) {
        sink_(line);
    } else if (to_stdout_) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    } else {
        // The line feed joins the same buffer, so a line normally reaches the file in one append.
        std::string out = line + '\n';
        std::size_t off = 0;
        while (off < out.size()) {
            const ssize_t n = ::write(fd_, out.data() + off, out.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a full disk loses log lines, never the device
            off += static_cast<std::size_t>(n);
        }
    }
}

}  // namespace qzbp::sim
