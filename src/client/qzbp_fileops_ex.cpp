/*
 * Copies directory trees between the local disk and a device, one file at a time through the
 * client, in segments of seg_len_ bytes. Reading alternates between listing a remote directory and
 * fetching its files, recursing as it goes; writing collects the local files first and then sends
 * them. Both directions clear failed_ at the start and add the source path of each failed file, so
 * one object should not run two copies at once. After a failed file, an error callback's return
 * value decides whether the copy goes on.
 */
#include "client/qzbp_fileops_ex.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "client/qzbp_client_app.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/rate.hpp"

namespace qzbp {

namespace fs = std::filesystem;

namespace {

// Bytes of each frame that are held back from file data.
constexpr long FRAME_MARGIN = 40;
constexpr long DEFAULT_LIMIT = 1024;

// An option that is not a number counts as 1024. The clamp comes before the cast because
// converting a double outside the range of long is undefined; zero and negative values pass
// through and are refused by the constructor.
long option_limit(const DataObject& args, std::string_view name) {
    const Value& v = args.attr(name);
    return v.is_number() ? static_cast<long>(std::clamp(v.as_double(), -1.0, 1e9)) : DEFAULT_LIMIT;
}

std::string path_list(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) out += (out.empty() ? "" : ", ") + p;
    return out;
}

// Avoids a doubled separator: "/" and "a" give "/a", "/d" and "a" give "/d/a", and an empty
// directory leaves the name relative.
std::string remote_join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// A name from a listing must be a single path component, since it is appended to the local
// destination. The backslash is refused as well because it separates directories on Windows.
bool safe_name(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

// Files of `root` top-down (files of a directory before its sub-directories,
// names in order); depth 1 is `root` itself, negative has no limit. Links to
// directories are not followed.
void walk_files(const fs::path& dir, int depth, std::vector<fs::path>& out) {
    if (depth == 0) return;
    std::vector<fs::path> files, dirs;
    for (const auto& entry : fs::directory_iterator(dir)) {
        // is_directory() follows links, so a link back to a parent directory would otherwise
        // recurse without end when depth is negative. Links to regular files are still collected.
        if (entry.is_symlink() && entry.is_directory()) continue;
        if (entry.is_directory()) dirs.push_back(entry.path());
        else if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::sort(dirs.begin(), dirs.end());
    out.insert(out.end(), files.begin(), files.end());
    // A negative depth is handed down unchanged and so never reaches the 0 that ends the
    // recursion.
    for (const auto& d : dirs) walk_files(d, depth < 0 ? depth : depth - 1, out);
}

}  // namespace

QzbpFileopsEx::QzbpFileopsEx(QzbpClientApp& client) : client_(client) {
    // Every frame must fit the device's largest frame as well as the
    // transport's largest unit.
    const long mtu = option_limit(client.args(), "mtu");
    const long mfu = option_limit(client.args(), "mfu");
    // With mtu 1024 and mfu 512 a segment holds 472 bytes; with neither option given it holds 984.
    // The smallest accepted limit is 41, which leaves one byte.
    seg_len_ = std::min(mtu, mfu) - FRAME_MARGIN;
    if (seg_len_ < 1)
        throw ValueError(fmt::format("mtu {} and mfu {} leave no room for file data (at least {} bytes each)", mtu, mfu,
                                     FRAME_MARGIN + 1));
}

int QzbpFileopsEx::default_read_error(const std::string& src, const std::string& dst, int) {
    print_error(fmt::format("read {} to {} failed!", src, dst));
    return 0;
}

int QzbpFileopsEx::default_write_error(const std::string& src, const std::string& dst, int) {
    print_error(fmt::format("write {} to {} failed!", src, dst));
    return 0;
}

int QzbpFileopsEx::fileops_read_dir(const std::string& src_dir, const std::string& dst_dir, int depth,
                                    const ErrorCallback& on_error) {
    failed_.clear();
    // A non-zero value means the copy was stopped early and is returned as it is. Only a copy that
    // ran to its end reaches the summary below and its -1.
    const int rc = read_dir(src_dir, dst_dir, depth, on_error ? on_error : ErrorCallback(default_read_error), 0);
    if (rc != 0 || failed_.empty()) return rc;
    print_error(fmt::format("read {}: {} file(s) failed: {}", src_dir, failed_.size(), path_list(failed_)));
    return -1;
}

int QzbpFileopsEx::read_dir(const std::string& src_dir, const std::string& dst_dir, int depth,
                            const ErrorCallback& on_error, int nesting) {
    // Ends the recursion before a listing is requested: with depth 2 the start directory runs with
    // 2, its sub-directories with 1, and the level below returns here.
    if (depth == 0) return 0;
    if (depth < 0) depth = DIR_COPY_UNLIMITED_DEPTH;
    // Unlimited depth starts at 99999, so this limit is the one that stops an endlessly deep
    // remote tree. The start directory has nesting 0.
    if (nesting > DIR_COPY_MAX_NESTING)
        throw ValueError(fmt::format("{}: directories nested deeper than {} levels", src_dir, DIR_COPY_MAX_NESTING));
    const auto entries = client_.req_fileops_readdirs(src_dir);
    if (!entries) throw FileError(fmt::format("cannot list the remote directory {}", src_dir));
    const fs::path dst_root(dst_dir);
    for (const auto& entry : *entries) {
        // The fixed indexes below need type, size and name to be present.
        if (entry.size() != 3) continue;
        const std::string& type = entry[0];
        const std::string& name = entry[2];
        if (!safe_name(name) || name == "." || name == "..") continue;
        const std::string src = remote_join(src_dir, name);
        const std::string dst = (dst_root / name).string();
        if (type == "f") {
            std::error_code ec;
            // Creating the directory only when a file is due means that remote directories without
            // files leave no local ones. The error_code form keeps a filesystem error here from
            // throwing.
            fs::create_directories(dst_root, ec);
            if (!client_.req_fileops_read(src, dst, seg_len_)) {
                failed_.push_back(src);
                if (const int rc = on_error(src, dst, -1); rc != 0) return rc;
            }
        } else if (type == "d") {
            if (const int rc = read_dir(src, dst, depth - 1, ErrorCallback(default_read_error), nesting + 1); rc != 0)
                return rc;
        }
    }
    return 0;
}

bool QzbpFileopsEx::fileops_write_dir(const std::string& src_dir, const std::string& dst_dir, int depth,
                                      const ErrorCallback& on_error) {
    // The conditional yields a temporary, a copy of on_error or the default, and binding it to
    // this reference keeps it alive until the function returns.
    const ErrorCallback& report = on_error ? on_error : ErrorCallback(default_write_error);
    failed_.clear();
    std::vector<fs::path> files;
    // The walk finishes before the first transfer, so a local directory that cannot be opened
    // throws before anything is sent.
    walk_files(fs::path(src_dir), depth, files);
    long count = 0;
    bool completed = true;
    for (const auto& file : files) {
        // generic_string() gives "/" separators on every platform, as the remote path needs:
        // "out/x/a.txt" under "out" becomes "x/a.txt", and then "/d/x/a.txt" for the destination
        // "/d".
        std::string rel = fs::relative(file, src_dir).generic_string();
        const std::string dst = remote_join(dst_dir, rel);
        const std::string src = file.string();
        // The client takes the remote path first for reads and writes alike, hence dst before src
        // here.
        const bool ok = rate_get_taken([&] { return client_.req_fileops_write(dst, src, seg_len_); }, 0, src);
        if (!ok) failed_.push_back(src);
        if (!ok && report(src, dst, -1) != 0) {
            completed = false;
            break;
        }
        ++count;
    }
    print_notice(fmt::format("write_count={}", count));
    if (!failed_.empty())
        print_error(fmt::format("write {}: {} file(s) failed: {}", src_dir, failed_.size(), path_list(failed_)));
    return completed && failed_.empty();
}

}  // namespace qzbp
