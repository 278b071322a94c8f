/*
 * Moves files between the local disk and the device in segments, one request and answer at a time.
 * FILEOPS transfers open a remote file, read or write it in sequence and close it; the requests
 * name no position, so the byte total is compared with the device's listing at the end. Firmware
 * and key uploads share upload_segments, where each answer names the offset to send next. A
 * non-zero status from the device gives false, while local file errors and impossible answers
 * throw. open_file alone turns exceptions into false, which lets its caller try again.
 */
#include "client/file_transfer.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "client/remote_listing.hpp"
#include "protocol/code_tables.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/wbuffer.hpp"
#include "transport/iostream_debug.hpp"

namespace qzbp {

namespace {

// Bytes of a FILEOPS read or write answer before the data: status, length.
constexpr std::size_t LEN_ANSWER_SIZE = 8;
// Frame offset of the data of a read answer (header 12 + status + length).
constexpr std::size_t READ_DATA_FRAME_OFFSET = QZ_DATA_PKT_HEADER_LEN + LEN_ANSWER_SIZE;

// Frame bytes around the data of a FILEOPS read answer or write request:
// header 12, operation or status 4, length 4, trailer 2.
constexpr std::size_t FILEOPS_DATA_FRAME_EXTRA = QZ_DATA_PKT_HEADER_LEN + 8 + (QZ_WRAP_LEN - QZ_DATA_PKT_HEADER_LEN);

// Must run before any cast of seg_len to an unsigned type, where -1 would become a huge size. A
// length of 0 would also keep read_file looping, since an answer of 0 bytes would count as a full
// segment.
void check_seg_len(long seg_len) {
    if (seg_len < 1) throw ValueError(fmt::format("segment length {} (must be at least 1)", seg_len));
}

// A segment whose frames the device cannot take is the caller's mistake:
// it fails before the remote file is opened (a write would truncate it).
void check_fileops_frame(const comm& conn, const char* what, long seg_len) {
    // A connection without a known limit skips the check. Otherwise the whole frame counts, not
    // just the data: a segment of 1024 bytes needs 1024 + 22 = 1046, and a frame exactly as large
    // as the limit passes.
    const auto max = conn.frame_max();
    const std::size_t frame = static_cast<std::size_t>(seg_len) + FILEOPS_DATA_FRAME_EXTRA;
    if (max && frame > *max)
        throw FrameSizeError(
            fmt::format("FILEOPS {} segment of {} bytes needs frames of {} bytes, more than the "
                        "device's largest frame (mfu {})",
                        what, seg_len, frame, *max));
}

// Turns a missing answer into TimeoutError, which the client guard classifies as no_answer. The
// returned frame owns the bytes: payload views point into it, so callers keep it in a named
// variable for as long as they use the view.
Bytes request(comm& conn, CmdName name, ByteView arg) {
    auto frame = conn.req_cmd(name, arg, true);
    if (!frame) throw TimeoutError(fmt::format("{}: no answer from the device", name.text()));
    return std::move(*frame);
}

Bytes fileops_request(comm& conn, ByteView arg) { return request(conn, "FILEOPS", arg); }

// Opens `name`; on failure closes whatever a failed transfer left open and
// tries once more.
bool open_with_recovery(comm& conn, const std::string& name, int mod) {
    if (open_file(conn, name, mod)) return true;
    print_info(fmt::format("error: open({} failed, try close and again!)", name));
    // The result is ignored, because the close may be refused when nothing was open and the second
    // open decides anyway. A close that gets no answer still throws and ends the recovery.
    close_file(conn);
    return open_file(conn, name, mod);
}

struct_int32_a length_answer(ByteView payload) {
    static const struct_int32_a proto;
    // Only the head of the payload is decoded, so the file data behind it stays out of the record
    // and the console. The min is needed because first() must not ask for more bytes than the view
    // holds.
    auto rec = proto.unpack(payload.first(std::min(payload.size(), proto.size())));
    if (can_print(LEVEL_INFO)) print_info(to_text(rec));
    return rec;
}

std::uint64_t local_file_size(const std::string& path) {
    std::error_code ec;
    // The error_code form does not throw its own filesystem exception, so the failure can be
    // raised as FileError, a type the client guard knows.
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) throw FileError(fmt::format("{}: {}", path, ec.message()));
    return size;
}

std::ifstream open_local_input(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileError(fmt::format("cannot open {} for reading", path));
    return in;
}

// The segment loop shared by firmware, package and key uploads. `pack`
// builds one request payload from (total, offset, data).
bool upload_segments(comm& conn, CmdName cmd_name, const std::string& path, long seg_len, ProgressDisplay* pbar,
                     const std::string& start_line, const struct_base& answer_record,
                     const std::function<Bytes(long total, long offset, ByteView data)>& pack) {
    check_seg_len(seg_len);
    const std::uint64_t total = local_file_size(path);
    // An empty file would skip the loop below and count as a successful upload without a single
    // request.
    if (total == 0) throw FileError(fmt::format("{}: the file is empty", path));
    std::ifstream in = open_local_input(path);
    if (pbar) pbar->init(static_cast<std::int64_t>(total), path_base_name(path));
    print_info(start_line);

    std::uint64_t offset = 0;
    std::uint64_t furthest = 0;
    int stalls = 0;
    Bytes data;
    // The device steers the loop: the next segment starts at the offset it answers, and the upload
    // is done when that equals the total. With 2500 bytes and segments of 1000, smooth progress
    // sends 1000 at 0, 1000 at 1000 and 500 at 2000.
    while (offset < total) {
        const auto len =
            static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(seg_len), total - offset));
        data.resize(len);
        in.clear();
        // Each round seeks afresh, because the device may ask again for an offset it was already
        // sent.
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(len));
        if (static_cast<std::size_t>(in.gcount()) != len)
            throw FileError(fmt::format("read {}: offs {} len {} failed!", path, offset, len));

        const Bytes frame = request(conn, cmd_name, pack(static_cast<long>(total), static_cast<long>(offset), data));
        const ByteView payload = qz_cmd_payload_view(frame);
        // The status is tested before the full record is decoded, so a refusal may be shorter than
        // answer_record and still gives false rather than a decoding error.
        if (status_get(payload).status() != 0) return false;
        const auto answer = answer_record.unpack(payload.first(std::min(payload.size(), answer_record.size())));
        if (can_print(LEVEL_INFO)) print_info(to_text(answer));
        if (answer.get_int("status") != 0) return false;

        const std::uint64_t next = answer.get_uint("offset");
        // Without this test an offset past the end would leave the loop and pass for a finished
        // upload.
        if (next > total)
            throw ValueError(fmt::format("{}: the device asked for offset {} beyond the end of {} ({} bytes)", cmd_name,
                                         next, path, total));
        // Progress is measured against the furthest offset so far, so bytes sent again do not move
        // the bar twice. With furthest at 2000, answers of 1000 and 2000 are two stalls; 3000 then
        // moves the bar by 1000 and clears the count. The stall limit ends an upload that would
        // otherwise repeat for good.
        if (next > furthest) {
            if (pbar) pbar->update(static_cast<std::int64_t>(next - furthest));
            furthest = next;
            stalls = 0;
        } else if (++stalls >= UPLOAD_MAX_STALLS) {
            throw ValueError(fmt::format("{}: the device answered {} times in a row without progress (offset {})",
                                         cmd_name, stalls, next));
        }
        offset = next;
    }
    if (pbar) pbar->reset();
    return true;
}

}  // namespace

// Both separators count on every platform: "a/b\\c.bin" gives "c.bin". A path without one comes
// back whole, and one that ends in a separator gives an empty name.
std::string path_base_name(std::string_view path) {
    const auto pos = path.find_last_of("/\\");
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

bool open_file(comm& conn, std::string_view name, int mod) {
    print_info("open file:", name);
    WBuffer w;
    w.write_int32(FOPS_OPEN);
    w.write_int32(mod);
    w.write_str(name);
    // Errors become false so that open_with_recovery can close and retry. A user interrupt is not
    // an std::exception and passes through.
    try {
        const auto frame = conn.req_cmd(CmdName{"FILEOPS"}, w.data, true);
        if (!frame) return false;
        const auto status = status_get(qz_cmd_payload_view(*frame)).status();
        if (status != 0) return false;
        print_info("open status:", status);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool close_file(comm& conn) {
    WBuffer w;
    w.write_int32(FOPS_CLOSE);
    // Unlike open_file, this throws when no answer comes, so false means that the device itself
    // refused the close.
    const Bytes frame = fileops_request(conn, w.data);
    const auto status = status_get(qz_cmd_payload_view(frame)).status();
    if (status != 0) return false;
    print_info("close:", status);
    return true;
}

bool read_file(comm& conn, const std::string& remote_file, const std::string& local_file, long seg_len,
               ProgressDisplay* pbar) {
    check_seg_len(seg_len);
    check_fileops_frame(conn, "read", seg_len);
    print_info(fmt::format("read {} to {}", remote_file, local_file));
    // The listed size bounds the read (a device that keeps sending is
    // stopped there) and is what the local copy must come to.
    const std::uint64_t listed = remote_file_size(conn, remote_file);
    if (!open_with_recovery(conn, remote_file, FMOD_READ)) return false;
    if (pbar) pbar->init(std::nullopt, path_base_name(remote_file));
    // Opening truncates the local file, so it waits until the remote one is open: a refused open
    // leaves an existing local copy untouched.
    std::ofstream out(local_file, std::ios::binary | std::ios::trunc);
    if (!out) throw FileError(fmt::format("cannot create {}", local_file));

    WBuffer w;
    // The same request serves every round. The device keeps the read position, so each answer
    // continues where the one before ended.
    w.write_int32(FOPS_READ);
    w.write_int32(seg_len);
    long n = 0;
    std::uint64_t received = 0;
    do {
        const Bytes frame = fileops_request(conn, w.data);
        const ByteView payload = qz_cmd_payload_view(frame);
        if (status_get(payload).status() != 0) return false;
        n = static_cast<long>(length_answer(payload).get_int("length"));
        // n is the device's word and is used as a size below, so it is bounded by the segment
        // first and then by the bytes that really arrived. Bytes beyond n are ignored.
        if (n < 0 || n > seg_len)
            throw ValueError(
                fmt::format("read {}: the device answered {} bytes for a segment of {}", remote_file, n, seg_len));
        const std::size_t carried = payload.size() - LEN_ANSWER_SIZE;
        if (carried < static_cast<std::size_t>(n))
            throw ValueError(
                fmt::format("read {}: the device announced {} bytes and sent {}", remote_file, n, carried));
        received += static_cast<std::uint64_t>(n);
        // Tested before the write, so a segment that goes past the listed size never reaches the
        // local file.
        if (received > listed) {
            close_file(conn);
            throw ValueError(
                fmt::format("read {}: the device sent more than the {} bytes it lists for the file "
                            "(stopped at {} bytes)",
                            remote_file, listed, received));
        }
        out.write(reinterpret_cast<const char*>(payload.data() + LEN_ANSWER_SIZE), n);
        if (!out) throw FileError(fmt::format("cannot write {}", local_file));
        if (can_print(LEVEL_INFO))
            print_info(fmt::format("save [{}:{}]", READ_DATA_FRAME_OFFSET,
                                   READ_DATA_FRAME_OFFSET + static_cast<std::size_t>(n)));
        if (pbar) pbar->update(n);
    } while (n == seg_len);
    // Buffered data may fail to reach the disk only at this point, so the stream is flushed and
    // tested before the transfer can count as complete.
    out.flush();
    if (!out) throw FileError(fmt::format("cannot write {}", local_file));
    if (pbar) pbar->reset();
    close_file(conn);
    // FILEOPS reads carry no offset: a read the device ran for an answer
    // that was lost moved on by one segment, which shows here.
    if (received != listed)
        throw ValueError(
            fmt::format("read {}: {} bytes received, the device lists {} bytes for it", remote_file, received, listed));
    return true;
}

bool write_file(comm& conn, const std::string& remote_file, const std::string& local_file, long seg_len,
                ProgressDisplay* pbar) {
    check_seg_len(seg_len);
    print_info(fmt::format("write {} to {}", local_file, remote_file));
    // The local file first: a missing file must not truncate the remote one.
    std::ifstream in = open_local_input(local_file);
    const std::uint64_t total = local_file_size(local_file);
    // Checks the largest segment that will really be sent: a file of 100 bytes with segments of
    // 4096 needs only a 122-byte frame. An empty file is checked as if it held 1 byte.
    check_fileops_frame(conn, "write",
                        static_cast<long>(std::min<std::uint64_t>(static_cast<std::uint64_t>(seg_len),
                                                                  std::max<std::uint64_t>(total, 1))));
    if (!open_with_recovery(conn, remote_file, FMOD_WRITE)) return false;
    if (pbar) pbar->init(static_cast<std::int64_t>(total), path_base_name(local_file));

    std::uint64_t taken = 0;
    Bytes chunk(static_cast<std::size_t>(seg_len));
    for (;;) {
        in.read(reinterpret_cast<char*>(chunk.data()), seg_len);
        const auto n = static_cast<std::size_t>(in.gcount());
        // Nothing read means the end of the file, unless bad() shows a real read error. An empty
        // local file comes here at once, leaving the remote file opened, closed and expected to
        // list 0 bytes.
        if (n == 0) {
            if (in.bad()) throw FileError(fmt::format("cannot read {}", local_file));
            break;
        }
        std::size_t sent = 0;
        // The device may take less than it was offered, and the rest is then sent again from the
        // same chunk. If it takes 600 of 1000, the next request carries the 400 bytes from
        // position 600.
        while (sent < n) {
            const std::size_t len = n - sent;
            WBuffer w;
            w.data.reserve(8 + len);
            w.write_int32(FOPS_WRITE);
            w.write_int32(static_cast<std::int64_t>(len));
            w.write_binary(ByteView(chunk.data() + sent, len));
            const Bytes frame = fileops_request(conn, w.data);
            const ByteView payload = qz_cmd_payload_view(frame);
            if (status_get(payload).status() != 0) return false;
            const auto took = length_answer(payload).get_int("length");
            // Taking nothing would repeat this request without end, so it stops the transfer.
            if (took == 0) {
                print_info(fmt::format("failed @ [{}:{}]", len, taken));
                close_file(conn);
                return false;
            }
            // A count above len would push `sent` past n, and a negative one would turn huge in
            // the unsigned sum.
            if (took < 0 || static_cast<std::size_t>(took) > len)
                throw ValueError(
                    fmt::format("write {}: the device took {} bytes of a segment of {}", remote_file, took, len));
            sent += static_cast<std::size_t>(took);
            taken += static_cast<std::uint64_t>(took);
            if (can_print(LEVEL_INFO)) print_info(fmt::format("qzp_commit [{}:{}]", took, taken));
            if (pbar) pbar->update(took);
        }
    }
    if (pbar) pbar->reset();
    // A close that fails may leave the remote file incomplete.
    if (!close_file(conn)) return false;
    // FILEOPS writes carry no offset: a write the device ran twice (its
    // answer lost, the request sent again) grew the file, which shows here.
    const std::uint64_t listed = remote_file_size(conn, remote_file);
    if (listed != taken)
        throw ValueError(
            fmt::format("write {}: {} bytes sent, the device lists {} bytes for it", remote_file, taken, listed));
    return true;
}

bool write_firmware(comm& conn, CmdName req_name, int firmware_id, const std::string& firmware_path, long seg_len,
                    ProgressDisplay* pbar) {
    // This size is only for the start line; upload_segments measures the file itself and passes
    // its own total to the packing function.
    const std::uint64_t total = local_file_size(firmware_path);
    return upload_segments(conn, req_name, firmware_path, seg_len, pbar,
                           fmt::format("{} ({} Bytes, id {})", firmware_path, total, firmware_id), struct_firmware(),
                           [&](long tot, long offset, ByteView data) {
                               return struct_firmware::pack(firmware_id, tot, offset, static_cast<long>(data.size()),
                                                            data);
                           });
}

bool write_data_seg(comm& conn, CmdName cmd_name, const std::string& key_path, long seg_len, ProgressDisplay* pbar) {
    // Keys are secrets like passwords: the stream tracer shows these requests' lengths only.
    const TraceSecretScope secret;
    const std::uint64_t total = local_file_size(key_path);
    const struct_data_seg record{std::string(cmd_name.text())};
    // `record` both packs the requests and decodes the answers. The lambda holds it by reference,
    // which is sound because upload_segments finishes with it before returning.
    return upload_segments(conn, cmd_name, key_path, seg_len, pbar, fmt::format("{} ({} Bytes)", key_path, total),
                           record, [&](long tot, long offset, ByteView data) {
                               return record.pack(tot, offset, static_cast<long>(data.size()), data);
                           });
}

}  // namespace qzbp
