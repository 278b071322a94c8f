/*
 * Replaces a file by way of a temporary one beside it, and separately refuses paths whose type,
 * owner or mode is not as required. The two functions share no state. Failed system calls end in
 * fail(), while a refused path gets a message of its own; both surface as FileError.
 */
#include "toolkit/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "toolkit/errors.hpp"

namespace qzbp {

namespace {

// The error number is passed in because cleanup in the callers may change errno before this runs.
[[noreturn]] void fail(const std::filesystem::path& path, const char* what, int err) {
    throw FileError(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

}  // namespace

void write_private_file(const std::filesystem::path& path, std::string_view text) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // mkstemp creates the file with mode 0600 and a name nobody else holds
    // built by appending: g++ 12 warns about "." + std::string in release builds
    std::string name(".");
    // For "conf/key.json" the template is "conf/.key.json.XXXXXX". Staying in the target's
    // directory keeps the later rename within one file system, which rename() requires.
    name += path.filename().string();
    name += ".XXXXXX";
    std::string tmpl = (dir / name).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) fail(path, "cannot create a temporary file beside", errno);
    // Saves errno first, since close() and unlink() can overwrite it. It does not return, because
    // fail() throws.
    const auto discard = [&](const char* what) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        fail(path, what, err);
    };
    // The umask can strip bits from the mode mkstemp() asks for; fchmod() is not subject to it.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) discard("cannot restrict the mode of");
    const char* p = text.data();
    std::size_t left = text.size();
    // write() may accept only part: if 4 of 10 bytes go out, the next pass sends the remaining 6.
    // Empty text skips the loop and yields an empty file.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            discard("cannot write");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // close() can report a delayed write error. discard() is not used here, as it would close the
    // descriptor a second time.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        fail(path, "cannot write", err);
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        fail(path, "cannot replace", err);
    }
}

void require_owner_only(const std::filesystem::path& path, OwnedKind kind) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) fail(path, "cannot inspect", errno);
    const bool dir = kind == OwnedKind::directory;
    std::string reason;
    // The first failing test supplies the reason.
    if (S_ISLNK(st.st_mode)) reason = "is a symbolic link; give the real path";
    else if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        reason = dir ? "is not a directory" : "is not a regular file";
    else if (st.st_uid != ::geteuid()) reason = "is owned by another user (uid " + std::to_string(st.st_uid) + ")";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        reason = "is writable by other users; remove that permission (chmod go-w)";
    if (!reason.empty()) throw FileError("refusing " + path.string() + ": " + reason);
}

}  // namespace qzbp
