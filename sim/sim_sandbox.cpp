/*
 * Serves file requests by turning a path string into components, walking to the directory that
 * holds the last one and doing the final step relative to that descriptor. The splitting looks at
 * the text alone; the walk opens one directory after another; opening and removing then check the
 * type of the last entry before they touch it. The state shared by the calls is the root
 * descriptor, which the constructor opens and checks and each walk duplicates. Callers test the
 * status first and the component list second, because an empty list with an OK status means the
 * root.
 */
#include "sim_sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "protocol/code_tables.hpp"
#include "toolkit/errors.hpp"

namespace qzbp::sim {

namespace {

constexpr std::size_t PATH_MAX_LEN = 1024;
constexpr std::size_t NAME_MAX_LEN = 255;
// Bounds both the number of components in a path and the recursion of remove_tree, which keeps one
// directory open per level.
constexpr int MAX_DEPTH = 64;

// Status for a component that is a symbolic link or that exists with the
// wrong type, else `missing`.
std::int32_t classify(int dirfd, const std::string& name, std::int32_t missing) {
    struct stat st {};
    // The link itself is examined, not its target. Any failure to do so counts as a missing entry,
    // and the caller chooses which status that is: the walk passes NODIR.
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return missing;
    if (S_ISLNK(st.st_mode)) return QZBP_STATUS_PATH_LIMIT;
    // Reached when the entry exists but could not be entered, such as a regular file in the middle
    // of a path.
    return QZBP_STATUS_PATH_INVAL;
}

// Deletes depth first: the contents go before the directory, each level working relative to its
// own descriptor. The named directory is depth 0, so level 64 is still handled and level 65 gives
// FAILED, which leaves its parents in place too.
std::int32_t remove_tree(int dirfd, const std::string& name, int depth) {
    if (depth > MAX_DEPTH) return QZBP_STATUS_FAILED;
    const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return QZBP_STATUS_FAILED;
    // From here the stream owns fd and closedir closes it. The loops below still use fd, so
    // closedir has to come after them.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return QZBP_STATUS_FAILED;
    }
    // A duplicate of the root's descriptor shares its position: start over.
    rewinddir(dir);
    // The names are collected before anything is deleted, since removing entries while readdir is
    // running may change what it returns.
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = readdir(dir)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        // An entry that cannot be examined is passed over. If it is still there at the end,
        // removing the directory fails and the result is FAILED.
        if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entries.emplace_back(n, S_ISDIR(st.st_mode));
    }
    std::int32_t status = QZBP_STATUS_OK;
    for (const auto& [n, is_dir] : entries) {
        // Links are removed as links: unlinkat never follows them.
        const std::int32_t s = is_dir ? remove_tree(fd, n, depth + 1)
                                      : (unlinkat(fd, n.c_str(), 0) == 0 ? QZBP_STATUS_OK : QZBP_STATUS_FAILED);
        // A failure does not stop the loop, so as much as possible is removed, and a later success
        // does not hide it.
        if (s != QZBP_STATUS_OK) status = s;
    }
    closedir(dir);
    if (status == QZBP_STATUS_OK && unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) status = QZBP_STATUS_FAILED;
    return status;
}

}  // namespace

SimSandbox::SimSandbox(std::string root) : root_(std::move(root)) {
    std::error_code ec;
    // The error is not checked here because the open below fails as well when the directory is
    // missing, and reports the reason.
    std::filesystem::create_directories(root_, ec);
    // A link planted where the root should be is never followed, and a root
    // that another local user owns or may write to is refused: either would
    // let that user steer where the device's files go.
    root_fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root_fd_ < 0) {
        const int err = errno;
        struct stat lst {};
        // With O_DIRECTORY set, a link may be reported as ENOTDIR instead of ELOOP, so the path is
        // examined again to give the clearer message.
        if (err == ELOOP || (::lstat(root_.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)))
            throw FileError("sandbox root " + root_ + " is a symbolic link; give the directory itself");
        // The lstat call may have changed errno; the message must give the reason of the failed
        // open.
        errno = err;
        throw FileError("sandbox root " + root_ + ": " + std::strerror(errno));
    }
    // Owner and mode are read from the open descriptor, so they belong to the directory that will
    // be used even if the path is replaced meanwhile.
    struct stat st {};
    std::string refusal;
    if (::fstat(root_fd_, &st) != 0) refusal = std::strerror(errno);
    else if (st.st_uid != ::geteuid())
        refusal = "is not owned by the running user (owner uid " + std::to_string(st.st_uid) + ")";
    else if (st.st_mode & S_IWOTH)
        refusal = "is writable by others; remove that permission (chmod o-w) or choose another directory";
    if (!refusal.empty()) {
        ::close(root_fd_);
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        root_fd_ = -1;
        throw FileError("sandbox root " + root_ + " " + refusal);
    }
}

SimSandbox::~SimSandbox() {
    if (root_fd_ >= 0) ::close(root_fd_);
}

// Works on the text without touching the disk. Empty parts and "." are skipped, so "/a//b/./c"
// gives a, b, c, while "" and "/" give an empty list with status OK.
std::vector<std::string> SimSandbox::split(std::string_view path, std::int32_t& status) {
    status = QZBP_STATUS_OK;
    std::vector<std::string> parts;
    // A zero byte would cut the name short once it is passed on as a C string, so another file
    // than the one checked would be used.
    if (path.size() > PATH_MAX_LEN || path.find('\0') != std::string_view::npos) {
        status = QZBP_STATUS_PATH_INVAL;
        return {};
    }
    std::size_t pos = 0;
    // For "a/b" the parts start at 0 and 2; the last one sets pos to 4, past the size of 3, which
    // ends the loop.
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        // Refused wherever it stands, even in "a/../b", which would stay inside the root.
        if (part == "..") {
            status = QZBP_STATUS_PATH_LIMIT;
            return {};
        }
        if (part.size() > NAME_MAX_LEN) {
            status = QZBP_STATUS_PATH_INVAL;
            return {};
        }
        parts.emplace_back(part);
    }
    if (parts.size() > static_cast<std::size_t>(MAX_DEPTH)) {
        status = QZBP_STATUS_PATH_INVAL;
        return {};
    }
    return parts;
}

// Holds one descriptor at a time: each step opens the next directory from the current one and then
// closes the current one. The caller closes the descriptor it gets.
int SimSandbox::walk_parent(const std::vector<std::string>& parts, bool create, std::int32_t& status) const {
    // A duplicate is walked, so closing it at the first step leaves the root descriptor open.
    int fd = ::dup(root_fd_);
    if (fd < 0) {
        status = QZBP_STATUS_FAILED;
        return -1;
    }
    // Stops before the last component: for a, b, c it opens a and b.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is accepted because something else may have created the directory since the
            // open failed; the second open decides whether it is usable.
            if (mkdirat(fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
                ::close(fd);
                status = QZBP_STATUS_DIR_CREATE;
                return -1;
            }
            next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            status = classify(fd, parts[i], QZBP_STATUS_NODIR);
            ::close(fd);
            return -1;
        }
        ::close(fd);
        fd = next;
    }
    status = QZBP_STATUS_OK;
    return fd;
}

SimSandbox::Opened SimSandbox::open_file(std::string_view path, bool write) const {
    Opened r;
    const auto parts = split(path, r.status);
    if (r.status != QZBP_STATUS_OK) return r;
    if (parts.empty()) {
        r.status = QZBP_STATUS_PATH_INVAL;
        return r;
    }
    // Only writing creates parents, so reading a path that does not exist leaves the tree
    // unchanged.
    const int dirfd = walk_parent(parts, write, r.status);
    if (dirfd < 0) return r;
    const std::string& name = parts.back();
    // The entry can change between the type check and the open. O_NOFOLLOW then still refuses a
    // link, and O_NONBLOCK keeps the open from waiting for the other end of a fifo.
    const int flags = (write ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    struct stat st {};
    // A missing entry passes this test: the open below creates it when writing and fails with
    // NOREG when reading.
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        // Links, directories, devices and fifos are not files of the device.
        r.status = S_ISLNK(st.st_mode) ? QZBP_STATUS_PATH_LIMIT : QZBP_STATUS_PATH_INVAL;
        ::close(dirfd);
        return r;
    }
    r.fd = openat(dirfd, name.c_str(), flags, 0644);
    if (r.fd < 0)
        r.status =
            errno == ENOENT ? QZBP_STATUS_NOREG : (errno == ELOOP ? QZBP_STATUS_PATH_LIMIT : QZBP_STATUS_FILE_NOT_OPEN);
    ::close(dirfd);
    return r;
}

std::int32_t SimSandbox::remove_file(std::string_view path) const {
    std::int32_t status = QZBP_STATUS_OK;
    const auto parts = split(path, status);
    if (status != QZBP_STATUS_OK) return status;
    if (parts.empty()) return QZBP_STATUS_PATH_INVAL;
    const int dirfd = walk_parent(parts, false, status);
    if (dirfd < 0) return status;
    struct stat st {};
    // The type is checked first so that links and directories get their own status instead of a
    // plain failure.
    if (fstatat(dirfd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        status = QZBP_STATUS_NOREG;
    } else if (!S_ISREG(st.st_mode)) {
        status = S_ISLNK(st.st_mode) ? QZBP_STATUS_PATH_LIMIT : QZBP_STATUS_PATH_INVAL;
    } else if (unlinkat(dirfd, parts.back().c_str(), 0) != 0) {
        status = QZBP_STATUS_FAILED;
    }
    ::close(dirfd);
    return status;
}

std::int32_t SimSandbox::remove_dir(std::string_view path) const {
    std::int32_t status = QZBP_STATUS_OK;
    const auto parts = split(path, status);
    if (status != QZBP_STATUS_OK) return status;
    if (parts.empty()) return QZBP_STATUS_PATH_LIMIT;  // the root stays
    const int dirfd = walk_parent(parts, false, status);
    if (dirfd < 0) return status;
    struct stat st {};
    if (fstatat(dirfd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        status = QZBP_STATUS_NODIR;
    } else if (!S_ISDIR(st.st_mode)) {
        // Unlike in remove_file, an entry of the wrong type counts as no directory here; only a
        // link has a status of its own.
        status = S_ISLNK(st.st_mode) ? QZBP_STATUS_PATH_LIMIT : QZBP_STATUS_NODIR;
    } else {
        status = remove_tree(dirfd, parts.back(), 0);
    }
    ::close(dirfd);
    return status;
}

std::int32_t SimSandbox::list_dir(std::string_view path, std::string& out) const {
    std::int32_t status = QZBP_STATUS_OK;
    auto parts = split(path, status);
    if (status != QZBP_STATUS_OK) return status;
    int fd = -1;
    if (parts.empty()) {
        fd = ::dup(root_fd_);
    } else {
        // The walk leaves out the last component, so a dummy is added: a, b, x opens a and b and
        // returns b. The name x is never looked up.
        parts.push_back("x");  // walk to the directory itself
        const int dirfd = walk_parent(parts, false, status);
        if (dirfd < 0) return status;
        fd = dirfd;
    }
    if (fd < 0) return QZBP_STATUS_FAILED;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return QZBP_STATUS_FAILED;
    }
    // A duplicate of the root's descriptor shares its position: start over.
    rewinddir(dir);
    std::vector<std::string> lines;
    while (dirent* e = readdir(dir)) {
        const std::string n = e->d_name;
        // A line break or a bar in a name would break the line format, so such entries are left
        // out.
        if (n == "." || n == ".." || n.find('\n') != std::string::npos || n.find('|') != std::string::npos) continue;
        struct stat st {};
        if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Fifos, sockets and device nodes match none of these cases and are not listed.
        if (S_ISDIR(st.st_mode)) lines.push_back("d|0|" + n);
        else if (S_ISREG(st.st_mode)) lines.push_back("f|" + std::to_string(st.st_size) + "|" + n);
        else if (S_ISLNK(st.st_mode)) lines.push_back("l|0|" + n);
    }
    closedir(dir);
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        // The search starts at 2, after the type and its bar, and finds the bar before the name.
        // "f|12|abc" is compared as "|abc", so type and size do not affect the order.
        return a.substr(a.find('|', 2)) < b.substr(b.find('|', 2));
    });
    // The output is replaced only on success; after a refusal the caller's text is unchanged.
    out.clear();
    for (const auto& l : lines) out += l + "\n";
    return QZBP_STATUS_OK;
}

}  // namespace qzbp::sim
