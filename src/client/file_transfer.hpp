#pragma once
// Segmented transfers over a request engine: remote files through FILEOPS
// (open, read or write segments, close), firmware images and flow-graph
// packages in offset-addressed segments, key files in data segments.
//
// Every device status other than 0 is reported by the status decoding and
// gives false. Lost answers, malformed answers and local file errors throw;
// the client's guard reports them. A misbehaving device cannot make a
// transfer report success for data it did not deliver, nor loop forever:
//   - a read answer longer than the segment asked for, or announcing more
//     bytes than it carries, fails the read;
//   - an upload whose device answers an offset beyond the end fails at once,
//     and one that keeps answering without progress fails after
//     UPLOAD_MAX_STALLS answers;
//   - FILEOPS reads and writes carry no offset, so a request sent again after
//     a lost answer may run twice on the device (a write appends the segment
//     twice, a read skips one). Every file transfer therefore ends by
//     comparing the bytes moved with the size the device lists for the file;
//     a difference fails the transfer naming both sizes, and a read stops as
//     soon as the device has sent more than it lists. A device that cannot
//     list the file fails the transfer (nothing could be confirmed).
//   - a segment whose frames exceed the device's largest frame (the option
//     `mfu`) throws FrameSizeError before anything is sent.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/code_tables.hpp"
#include "protocol/payloads.hpp"
#include "protocol/request_engine.hpp"
#include "toolkit/progress.hpp"

namespace qzbp {

inline constexpr long DEFAULT_SEG_LEN = 1024;
// Answers in a row that do not move an upload past the furthest offset reached.
inline constexpr int UPLOAD_MAX_STALLS = 16;

bool open_file(comm& conn, std::string_view name, int mod = FMOD_READ);
bool close_file(comm& conn);
// Copies the remote file to `local_file` (created or truncated); true when
// exactly the size the device lists arrived.
bool read_file(comm& conn, const std::string& remote_file, const std::string& local_file,
               long seg_len = DEFAULT_SEG_LEN, ProgressDisplay* pbar = nullptr);
// Copies `local_file` to the remote file. A device that takes part of a
// segment gets the rest in the next request. True when the device then lists
// the file with the local file's size.
bool write_file(comm& conn, const std::string& remote_file, const std::string& local_file,
                long seg_len = DEFAULT_SEG_LEN, ProgressDisplay* pbar = nullptr);
// `req_name` "FIRMWARE" or "DOWNLOAD_ORV_FLOW_GRAPH". Every segment carries
// the file bytes at the offset the device asked for.
bool write_firmware(comm& conn, CmdName req_name, int firmware_id, const std::string& firmware_path,
                    long seg_len = DEFAULT_SEG_LEN, ProgressDisplay* pbar = nullptr);
// `cmd_name` "FIRMWARE_KEY" or "CHIP_KEY".
bool write_data_seg(comm& conn, CmdName cmd_name, const std::string& key_path, long seg_len = DEFAULT_SEG_LEN,
                    ProgressDisplay* pbar = nullptr);

// The last component of a path with "/" or "\" separators.
std::string path_base_name(std::string_view path);

}  // namespace qzbp
