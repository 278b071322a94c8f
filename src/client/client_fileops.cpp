// QzbpClientApp: remote files, firmware and key uploads.
#include <algorithm>

#include <fmt/format.h>

#include "client/file_transfer.hpp"
#include "client/qzbp_client_app.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/wbuffer.hpp"

namespace qzbp {

// Converts only paths that begin with a backslash: "\data\a.bin" becomes "/data/a.bin", while
// "data\a.bin" and paths that already start with a slash go out unchanged.
std::string QzbpClientApp::remote_path(const std::string& path) {
    if (path.empty() || path.front() != '\\') return path;
    std::string out = path;
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

bool QzbpClientApp::req_fileops_read(const std::string& remote_file, const std::string& local_file, long seg_len) {
    return guarded("req_fileops_read",
                   [&] { return read_file(comm_, remote_path(remote_file), local_file, seg_len, pbar_); });
}

bool QzbpClientApp::req_fileops_write(const std::string& remote_file, const std::string& local_file, long seg_len) {
    return guarded("req_fileops_write",
                   [&] { return write_file(comm_, remote_path(remote_file), local_file, seg_len, pbar_); });
}

bool QzbpClientApp::req_fileops_delete(const std::string& remote_file) {
    return guarded("req_fileops_delete", [&] {
        // The argument is the operation code followed by the path, in that order; the other
        // FILEOPS requests built here share this layout.
        WBuffer w;
        w.write_uint32(FOPS_DELETE);
        w.write_str(remote_path(remote_file));
        return record_status(_req_cmd_ex("FILEOPS", w.data, unpack_status)) == 0;
    });
}

bool QzbpClientApp::req_fileops_delete_dir(const std::string& dirpath, long long wait_event_ms) {
    return guarded("req_fileops_delete_dir", [&] {
        WBuffer w;
        w.write_uint32(FOPS_DELETE_DIR);
        w.write_str(remote_path(dirpath));
        // The wait time is passed on here, unlike in the plain file deletion, which leaves it at
        // its default.
        return record_status(_req_cmd_ex("FILEOPS", w.data, unpack_status, true, wait_event_ms)) == 0;
    });
}

std::optional<std::vector<ListingEntry>> QzbpClientApp::req_fileops_readdirs(const std::string& remote_dir) {
    // The return type is spelled out because the lambda returns both nullopt and a parsed listing,
    // from which no common type could be deduced.
    return guarded("req_fileops_readdirs", [&]() -> std::optional<std::vector<ListingEntry>> {
        WBuffer w;
        w.write_uint32(FOPS_LIST);
        w.write_str(remote_path(remote_dir));
        const DataObject rec = _req_cmd_ex("FILEOPS", w.data, unpack_bytes_uint32);
        if (record_status(rec) != 0) return std::nullopt;
        const Value& data = rec.attr("data");
        // The decoder leaves out the data when fewer bytes follow than announced. Throwing keeps
        // such a cut-off listing apart from a refused request, which gives nullopt above.
        if (!data.is_bytes())
            throw ValueError(fmt::format("listing of {}: {} bytes announced, fewer received", remote_dir,
                                         to_text(rec.attr("length"))));
        // The bytes are converted from the device's character set before parsing, so the parser
        // works on text and not on raw bytes.
        return parse_listing(bytes_to_str(data.as_bytes(), DEVICE_CHARSET));
    });
}

bool QzbpClientApp::req_firmware(int firmware_id, const std::string& firmware_path, long seg_len) {
    return guarded("req_firmware",
                   [&] { return write_firmware(comm_, "FIRMWARE", firmware_id, firmware_path, seg_len, pbar_); });
}

// Waits for the event only and sends no request, so the upload has to be started separately. False
// means either that no event was received or that its status was not 0. Unlike the requests around
// it, this runs outside guarded().
bool QzbpClientApp::wait_firmware_upgrade(long long wait_event_ms) {
    print_info(fmt::format("wait for FIRMWARE_UPGRADE event. ({} ms)", wait_event_ms));
    const auto frame = _event_recv("FIRMWARE_UPGRADE", wait_event_ms);
    if (!frame) return false;
    // The payload is a view into the frame, so the frame has to stay in a local variable while the
    // status is read.
    return status_get(qz_cmd_payload_view(*frame)).status() == 0;
}

// Hands back the whole decoded record without looking at its status; the caller has to check that
// and may find the json field null.
std::optional<DataObject> QzbpClientApp::req_firmware_clear(const std::string& json_data) {
    return guarded("req_firmware_clear", [&] {
        WBuffer w;
        w.write_str(json_data);
        return _req_cmd_ex("FIRMWARE_CLEAR", w.data, unpack_json);
    });
}

// Takes no progress bar, unlike the firmware upload. The chip key goes the same way and differs
// only in the command name.
bool QzbpClientApp::req_firmware_key(const std::string& key_file, long seg_len) {
    return guarded("req_firmware_key", [&] { return write_data_seg(comm_, "FIRMWARE_KEY", key_file, seg_len); });
}

bool QzbpClientApp::req_chip_key(const std::string& key_file, long seg_len) {
    return guarded("req_chip_key", [&] { return write_data_seg(comm_, "CHIP_KEY", key_file, seg_len); });
}

}  // namespace qzbp
