// Files: FILEOPS open, close, write, read, delete, list and directory delete
// inside the device's sandbox; one open file per session.
#include <unistd.h>

#include "protocol/payloads.hpp"
#include "sim_commands.hpp"
#include "toolkit/rbuffer.hpp"
#include "toolkit/wbuffer.hpp"

namespace qzbp::sim {

namespace {

// Refusals come in a fixed order: mode, path, then a file already open in this session. The
// session takes the descriptor only when the sandbox reports OK, so after a failed open fd stays
// negative and the client may try again.
void fops_open(SimRequest& r, RBuffer& in) {
    auto& s = r.s;
    const auto mode = in.read_int32();
    if (!mode || (*mode != FMOD_READ && *mode != FMOD_WRITE)) return r.answer(QZBP_STATUS_INVAL);
    const auto path = in.read_str();
    if (!path) return r.answer(QZBP_STATUS_PATH_INVAL);
    if (s.fd >= 0) return r.answer(QZBP_STATUS_FILE_REOPEN);
    const auto o = r.st.sandbox->open_file(*path, *mode == FMOD_WRITE);
    if (o.status != QZBP_STATUS_OK) return r.answer(o.status);
    s.fd = o.fd;
    // Decides which calls accept the descriptor: fops_write and fops_read each answer
    // FILE_NOT_OPEN for a file opened in the other mode.
    s.fd_write = *mode == FMOD_WRITE;
    // Counts the bytes taken since this open; fops_write holds it against max_file_size.
    s.file_size = 0;
    r.answer(QZBP_STATUS_OK);
}

void fops_write(SimRequest& r, RBuffer& in) {
    auto& s = r.s;
    const auto n = in.read_int32();
    // The count must equal the bytes that follow it exactly. A count of 0 with no data passes,
    // writes nothing and is answered with 0.
    if (!n || *n < 0 || in.size() != static_cast<std::size_t>(*n)) return r.answer(QZBP_STATUS_INVAL);
    if (s.fd < 0 || !s.fd_write) return r.answer(QZBP_STATUS_FILE_NOT_OPEN);
    // Tested with the whole announced count, before write_take shortens the segment: with a limit
    // of 1000 and 900 bytes stored, a segment of 200 is refused even if only 50 would be taken.
    if (s.file_size + *n > r.cfg().max_file_size) return r.answer(QZBP_STATUS_NOMEM);
    ByteView data = in.peek();
    // A device may take part of a segment; the client sends the rest again.
    const long take = r.cfg().forms.write_take;
    // A write_take of 0 or less takes segments whole. With 100, a segment of 256 bytes is cut to
    // its first 100, and both file_size and the answered count go up by 100, not 256.
    if (take > 0 && data.size() > static_cast<std::size_t>(take)) data = data.first(static_cast<std::size_t>(take));
    std::size_t done = 0;
    // write() may accept fewer bytes than it is given, so the loop goes on from `done` until the
    // segment is stored.
    while (done < data.size()) {
        const ssize_t w = ::write(s.fd, data.data() + done, data.size() - done);
        if (w <= 0) return r.answer(QZBP_STATUS_FAILED);
        done += static_cast<std::size_t>(w);
    }
    s.file_size += static_cast<long>(data.size());
    WBuffer w;
    w.write_int32(static_cast<std::int64_t>(data.size()));
    r.answer(QZBP_STATUS_OK, w.data);
}

void fops_read(SimRequest& r, RBuffer& in) {
    auto& s = r.s;
    const auto len = in.read_int32();
    if (!len || *len < 0 || !in.empty()) return r.answer(QZBP_STATUS_INVAL);
    if (s.fd < 0 || s.fd_write) return r.answer(QZBP_STATUS_FILE_NOT_OPEN);
    // What does not fit one frame of this device is refused, never cut: a
    // short segment would end the client's read early.
    if (*len > r.cfg().mfu - 22) return r.answer(QZBP_STATUS_LONG);
    // The two checks on the length keep it between 0 and mfu - 22, which also bounds this
    // allocation.
    Bytes buf(static_cast<std::size_t>(*len));
    std::size_t got = 0;
    // read() may return less than asked before the end of the file, so only a return of 0 ends the
    // loop early. With 100 bytes left and 512 asked for, the answer is the count 100 and those 100
    // bytes; at the end of the file it is a count of 0.
    while (got < buf.size()) {
        const ssize_t n = ::read(s.fd, buf.data() + got, buf.size() - got);
        if (n < 0) return r.answer(QZBP_STATUS_FAILED);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    buf.resize(got);
    WBuffer w;
    w.write_int32(static_cast<std::int64_t>(got));
    w.write_binary(buf);
    r.answer(QZBP_STATUS_OK, w.data);
}

void fops_list(SimRequest& r, RBuffer& in) {
    const auto dir = in.read_str();
    std::string text;
    const auto status = r.st.sandbox->list_dir(dir.value_or(""), text);
    if (status != QZBP_STATUS_OK) return r.answer(status);
    text += r.cfg().listing_extra;
    WBuffer w;
    // Written after listing_extra has been appended, so the length covers both parts of the text.
    w.write_uint32(static_cast<std::int64_t>(text.size()));
    w.write_binary(to_bytes(text));
    r.answer(QZBP_STATUS_OK, w.data);
}

}  // namespace

void cmd_fileops(SimRequest& r) {
    if (!r.st.sandbox) return r.answer(QZBP_STATUS_NOTSUP);
    // The handlers get this same buffer with the operation code already read, so each starts at
    // its own first argument.
    RBuffer in(r.payload);
    const auto op = in.read_int32();
    if (!op) return r.answer(QZBP_STATUS_INVAL);
    switch (*op) {
        case FOPS_OPEN: return fops_open(r, in);
        case FOPS_CLOSE:
            if (r.s.fd < 0) return r.answer(QZBP_STATUS_FILE_NOT_OPEN);
            r.s.close_file();
            return r.answer(QZBP_STATUS_OK);
        case FOPS_WRITE: return fops_write(r, in);
        case FOPS_READ: return fops_read(r, in);
        case FOPS_DELETE: {
            const auto path = in.read_str();
            if (!path) return r.answer(QZBP_STATUS_PATH_INVAL);
            return r.answer(r.st.sandbox->remove_file(*path));
        }
        case FOPS_LIST: return fops_list(r, in);
        case FOPS_DELETE_DIR: {
            const auto dir = in.read_str();
            if (!dir) return r.answer(QZBP_STATUS_PATH_INVAL);
            const auto status = r.st.sandbox->remove_dir(*dir);
            // The directory has been dealt with by now, but the answer is WAIT_ACK even when that
            // failed; only the event carries the outcome.
            r.answer(QZBP_STATUS_WAIT_ACK);
            return r.event(qz_event_id("FILEOPS"), status);
        }
        case FOPS_SEEK: return r.answer(QZBP_STATUS_NOTSUP);
        default: return r.answer(QZBP_STATUS_INVAL);
    }
}

}  // namespace qzbp::sim
