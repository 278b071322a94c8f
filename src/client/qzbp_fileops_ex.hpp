#pragma once
// QzbpFileopsEx: copies whole directory trees between the local machine and
// a device through a client's file operations. Its segment length is the
// smaller of the client's options `mtu` and `mfu`, minus 40, so that every
// frame fits both the transport's unit and the device's largest frame.
//
// A copy in which any file failed is a failed copy: the default callbacks
// name each failed file and go on, and the result then says failure with
// the list of failed source paths.
//
// A remote listing cannot lead a copy outside the local destination: entries
// whose name is empty, holds "/" or "\", or (for files) is "." or "..", are
// skipped, and remote trees nested deeper than DIR_COPY_MAX_NESTING fail.
#include <functional>
#include <string>
#include <vector>

namespace qzbp {

class QzbpClientApp;

inline constexpr int DIR_COPY_UNLIMITED_DEPTH = 99999;
inline constexpr int DIR_COPY_MAX_NESTING = 1000;

class QzbpFileopsEx {
public:
    // (source path, destination path, -1): 0 goes on, any other value stops.
    using ErrorCallback = std::function<int(const std::string& src, const std::string& dst, int code)>;

    explicit QzbpFileopsEx(QzbpClientApp& client);

    // Remote `src_dir` into local `dst_dir`; depth 1: the files directly in
    // it; negative: every level. 0 when every file was copied; the first
    // non-zero callback value; -1 when files failed and the callbacks went
    // on. A failed listing throws.
    int fileops_read_dir(const std::string& src_dir, const std::string& dst_dir, int depth = 1,
                         const ErrorCallback& on_error = {});
    // Local `src_dir` into remote `dst_dir`; true when the walk completed
    // and every file was written.
    bool fileops_write_dir(const std::string& src_dir, const std::string& dst_dir, int depth = 1,
                           const ErrorCallback& on_error = {});

    long seg_len() const noexcept { return seg_len_; }
    // Source paths of the files that failed in the last copy.
    const std::vector<std::string>& failed() const noexcept { return failed_; }

    static int default_read_error(const std::string& src, const std::string& dst, int code);
    static int default_write_error(const std::string& src, const std::string& dst, int code);

private:
    int read_dir(const std::string& src_dir, const std::string& dst_dir, int depth, const ErrorCallback& on_error,
                 int nesting);

    QzbpClientApp& client_;
    long seg_len_;
    std::vector<std::string> failed_;
};

}  // namespace qzbp
