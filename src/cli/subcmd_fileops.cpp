/*
 * Registers the subcommands that delete, write, read and list files and directories on a device.
 * Each operation gets the app through app_of when it runs. Single-file transfers derive a segment
 * length from the frame size and run under rate_get_taken, directory transfers go through a
 * QzbpFileopsEx built for that run, and a listing is written to a local file and to the console.
 * Only paths on the local side are checked or created here.
 */
#include "cli/subcmd_fileops.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "cli/devices_file.hpp"
#include "cli/path_types.hpp"
#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/subcmd.hpp"
#include "client/qzbp_fileops_ex.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/rate.hpp"
#include "toolkit/text.hpp"

namespace qzbp {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t SEG_MARGIN = 40;  // frame headers around a file segment

// Segment length of single-file transfers: the device's largest frame less the margin.
long file_seg_len(const DataObject& args) {
    // With the default of 1024 a segment carries 984 bytes. A value of 41 leaves one byte, while
    // 40 or less is refused, since a transfer in segments of zero length could not advance.
    const std::int64_t seg = args.get_int("mfu", 1024) - SEG_MARGIN;
    if (seg <= 0) throw ValueError(fmt::format("--mfu {} leaves no room for file data", args.get_int("mfu", 1024)));
    return static_cast<long>(seg);
}

void parent_dirs_create(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    // A bare file name has an empty parent and needs no directory. Directories that already exist
    // are no error.
    if (!parent.empty()) fs::create_directories(parent);
}

// --depth: negative for every level, large values capped.
int depth_of(const DataObject& args) {
    const std::int64_t d = args.get_int("depth");
    // The cap is applied in 64 bits, before the cast, so a huge value cannot wrap when narrowed to
    // int. For example, -5 becomes -1, and a value above the cap becomes the cap.
    return d < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(d, DIR_COPY_UNLIMITED_DEPTH));
}

QzbpClientApp& app_of(Subcmd& s) { return s.client_get().app(); }

const PrepareFunc DEVICES_PREPARE{"args_devices_prepare", args_devices_prepare};

}  // namespace

// Formats one entry as a quoted list: the fields a and it's give ['a', 'it\'s'], and no fields
// give []. Control characters are escaped before the quotes, so a line break in a remote name
// cannot split the entry over two lines of the listing, and the backslashes added for quotes are
// not processed again.
std::string listing_entry_text(const std::vector<std::string>& fields) {
    std::string out = "[";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += '\'';
        for (const char c : escape_control(fields[i])) {
            if (c == '\'') out += '\\';
            out += c;
        }
        out += '\'';
    }
    return out + "]";
}

void _subcmd_fileops_delete(Subcmd& s) {
    auto& p = device_subcmd_create(
        s,
        {"fileops_delete",
         [&s](DataObject& args) -> CmdResult { return app_of(s).req_fileops_delete(args.get_str("file")); }},
        DEVICES_PREPARE, CMD_FLAGS_LOGIN, "删除远端设备文件");
    p.add_text("--file", std::nullopt, "文件路径").required();
}

void _subcmd_fileops_delete_dir(Subcmd& s) {
    auto& p = device_subcmd_create(s,
                                   {"fileops_delete_dir",
                                    [&s](DataObject& args) -> CmdResult {
                                        return app_of(s).req_fileops_delete_dir(args.get_str("dirpath"),
                                                                                args.get_int("wait_event_ms"));
                                    }},
                                   DEVICES_PREPARE, CMD_FLAGS_LOGIN, "递归删除远端设备的目录");
    p.add_text("--dirpath", std::nullopt, "删除的目录路径").required();
    // There is no default, because the operation reads the value without a fallback; the caller
    // has to choose how long to wait.
    p.add_int("--wait_event_ms", std::nullopt, "等待结果上报的超时时间").required();
}

void _subcmd_fileops_write(Subcmd& s) {
    auto& p = device_subcmd_create(
        s,
        {"fileops_write",
         [&s](DataObject& args) -> CmdResult {
             const std::string src = args.get_str("src_file");
             // Computed before the app is fetched, so an unusable --mfu fails without involving
             // the device.
             const long seg_len = file_seg_len(args);
             auto& app = app_of(s);
             // The transfer is passed as a callable that refers to locals of this operation, so it
             // must have finished when this statement returns. The path handed along is the local
             // file: the source here, the destination when reading.
             return rate_get_taken([&] { return app.req_fileops_write(args.get_str("dst_file"), src, seg_len); }, 0,
                                   src, src);
         }},
        DEVICES_PREPARE, CMD_FLAGS_LOGIN, "写入远端设备文件");
    p.add_text("--dst_file", std::nullopt, "目标文件路径").required();
    p.add_text("--src_file", std::nullopt, "源文件路径").required().type(FilePathType());
}

void _subcmd_fileops_read(Subcmd& s) {
    auto& p = device_subcmd_create(
        s,
        {"fileops_read",
         [&s](DataObject& args) -> CmdResult {
             const std::string dst = args.get_str("dst_file");
             const long seg_len = file_seg_len(args);
             auto& app = app_of(s);
             // The local directories have to exist before the transfer opens its destination. They
             // are not removed again if the transfer fails.
             parent_dirs_create(dst);
             return rate_get_taken([&] { return app.req_fileops_read(args.get_str("src_file"), dst, seg_len); }, 0,
                                   dst);
         }},
        DEVICES_PREPARE, CMD_FLAGS_LOGIN, "获取远端设备文件");
    p.add_text("--dst_file", std::nullopt, "目标文件路径").required();
    // A path on the device, so no local path type is attached, unlike --src_file of the write
    // command.
    p.add_text("--src_file", std::nullopt, "源文件路径").required();
}

void _subcmd_fileops_readdirs(Subcmd& s) {
    auto& p =
        device_subcmd_create(s,
                             {"fileops_readdirs",
                              [&s](DataObject& args) -> CmdResult {
                                  const std::string dir = args.get_str("dir");
                                  const std::string file = args.get_str("file");
                                  QzbpClientApp& app = app_of(s);
                                  // Three outcomes are kept apart: an absent value means the
                                  // listing failed and throws below, an empty list is a valid
                                  // answer that still ends as false, and entries give true.
                                  const auto entries = app.req_fileops_readdirs(dir);
                                  parent_dirs_create(file);
                                  if (!entries) {
                                      // The file is created when missing; what it held stays.
                                      std::ofstream keep(file, std::ios::binary | std::ios::app);
                                      if (!keep) throw FileError("cannot write " + file);
                                      throw ClientError(app.last_failure(), "cannot list the remote directory " + dir);
                                  }
                                  // Truncating waits until the listing has arrived, so a failed
                                  // request does not destroy an earlier result.
                                  std::ofstream out(file, std::ios::binary | std::ios::trunc);
                                  if (!out) throw FileError("cannot write " + file);
                                  for (const auto& entry : *entries) {
                                      const std::string line = listing_entry_text(entry);
                                      out << line << '\n';
                                      print_notice(line);
                                  }
                                  // Output is buffered, so a full disk may show only on flushing;
                                  // testing the stream without this could report success for an
                                  // incomplete file.
                                  out.flush();
                                  if (!out) throw FileError("cannot write " + file);
                                  // An empty directory leaves an empty file, which is not a result.
                                  if (entries->empty())
                                      print_error("the remote directory " + dir + " lists no entries");
                                  return !entries->empty();
                              }},
                             DEVICES_PREPARE, CMD_FLAGS_LOGIN, "读远端设备目录信息");
    p.add_text("--dir", std::nullopt, "远端目录路径").required();
    p.add_text("--file", std::nullopt, "保存结果的文件路径").required();
}

void _subcmd_fileops_write_dir(Subcmd& s) {
    auto& p = device_subcmd_create(s,
                                   {"fileops_write_dir",
                                    [&s](DataObject& args) -> CmdResult {
                                        // The helper lives for this one run and works on the
                                        // shared client's app, so it uses the connection already
                                        // there.
                                        QzbpFileopsEx ops(app_of(s));
                                        return ops.fileops_write_dir(args.get_str("src_dir"), args.get_str("dst_dir"),
                                                                     depth_of(args));
                                    }},
                                   DEVICES_PREPARE, CMD_FLAGS_LOGIN, "写本地目录到远端设备");
    p.add_text("--dst_dir", std::nullopt, "目标目录路径").required();
    // The source is local here and gets the directory type; in the read command below it lies on
    // the device and has none.
    p.add_text("--src_dir", std::nullopt, "源目录路径").required().type(DirPathType());
    p.add_int("--depth", 1, "源目录最大递归深度");
}

void _subcmd_fileops_read_dir(Subcmd& s) {
    auto& p = device_subcmd_create(s,
                                   {"fileops_read_dir",
                                    [&s](DataObject& args) -> CmdResult {
                                        QzbpFileopsEx ops(app_of(s));
                                        return ops.fileops_read_dir(args.get_str("src_dir"), args.get_str("dst_dir"),
                                                                    depth_of(args));
                                    }},
                                   DEVICES_PREPARE, CMD_FLAGS_LOGIN, "获取远端设备目录，读取时的递归深度为1");
    p.add_text("--dst_dir", std::nullopt, "目标目录路径").required();
    p.add_text("--src_dir", std::nullopt, "源目录路径").required();
    // Left out, the depth is 1; a negative value asks for every level, as depth_of maps it to -1.
    p.add_int("--depth", 1, "源目录最大递归深度");
}

}  // namespace qzbp
