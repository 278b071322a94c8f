/*
 * Starts a child process with its input and output on two non-blocking pipes and talks to it in
 * bytes or text. fill() is the path by which reads and readline() get output: it appends to
 * pending_, and they take from the front, so byte and line reads can be mixed. Waits are cut into
 * slices of at most 100 ms so that check_interrupt() keeps running. close() shuts the pipes, reaps
 * the child and resets the descriptors and pid_ to -1, which the other methods test.
 */
#include "transport/iostream_subprocess.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "toolkit/errors.hpp"
#include "toolkit/fd_write.hpp"
#include "toolkit/text.hpp"
#include "toolkit/time.hpp"

extern char** environ;

namespace qzbp {

namespace {

bool is_utf8_name(std::string_view enc) {
    const std::string l = to_lower(enc);
    return l == "utf8" || l == "utf-8";
}

// Converts with iconv; null when the bytes are not valid in `from`.
std::optional<std::string> convert(ByteView bytes, const std::string& from, const std::string& to) {
    // iconv names the target first and the source second.
    iconv_t cd = ::iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) throw ValueError(fmt::format("unknown encoding: {}", from));
    // Four output bytes for each input byte plus 16 spare, so 3 bytes of input get room for 28;
    // the tail that iconv did not use is cut off below.
    std::string out(bytes.size() * 4 + 16, '\0');
    char* in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data()));
    std::size_t in_left = bytes.size();
    char* dst = out.data();
    std::size_t out_left = out.size();
    const std::size_t r = ::iconv(cd, &in, &in_left, &dst, &out_left);
    ::iconv_close(cd);
    // Covers a sequence cut off at the end of the input as well as an invalid one.
    if (r == static_cast<std::size_t>(-1)) return std::nullopt;
    out.resize(out.size() - out_left);
    return out;
}

// Setting the descriptor to -1 makes a second call do nothing, and keeps a number the system may
// hand out again from being closed twice.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

IostreamSubprocess::IostreamSubprocess(const std::vector<std::string>& cmd, std::string use_encoding)
    : use_encoding_(std::move(use_encoding)) {
    if (cmd.empty()) throw ValueError("IostreamSubprocess: empty command");
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    // O_CLOEXEC keeps these four descriptors out of the child; the copies dup2 makes on 0, 1 and 2
    // do not carry the flag. If the child inherited in_pipe[1], it would hold its own input open
    // and never see the end of it.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        // Saved first, since the close() calls may overwrite errno.
        const int err = errno;
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]})
            if (fd >= 0) ::close(fd);
        throw Error(fmt::format("pipe: {}", std::strerror(err)));
    }
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    ::posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    ::posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 2);
    // The child starts with the usual SIGPIPE and SIGINT actions, whatever
    // this program does with them.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // The pointers refer to the strings in cmd, which outlive the spawn call; the null entry marks
    // the end of the vector.
    std::vector<char*> argv;
    for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below.
    const int rc = ::posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        pid_ = -1;
        throw Error(fmt::format("cannot start {}: {}", cmd[0], std::strerror(rc)));
    }
    // The child's ends are closed by now. An open out_pipe[1] on this side would keep read() from
    // ever reporting the end of the output. Both remaining ends become non-blocking so that
    // write() and fill() can keep their deadlines.
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
    ::fcntl(in_fd_, F_SETFL, ::fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
}

IostreamSubprocess::~IostreamSubprocess() {
    try {
        close();
    } catch (...) {
        // an interrupt while ending the child: the child is forced below
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
}

// Sends all of `data` in as many partial writes as the pipe takes. The deadline covers the whole
// call and is not renewed by progress, so on TimeoutError the first `off` bytes have already gone
// to the child.
void IostreamSubprocess::write(ByteView data) {
    if (in_fd_ < 0) throw ConnectionError("subprocess: write after close");
    const double limit_ms = write_timeout_ms();
    const double deadline = time_now_ms() + limit_ms;
    std::size_t off = 0;
    while (off < data.size()) {
        check_interrupt();
        const ssize_t n = write_nosigpipe(in_fd_, data.data() + off, data.size() - off);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Pipe full: wait for room, at most 100 ms at a time. Adding 0.999 rounds up, so 0.4
            // ms left polls for 1 ms rather than spinning with 0.
            const double left = deadline - time_now_ms();
            if (left <= 0)
                throw TimeoutError(
                    fmt::format("subprocess: the child read {} of {} bytes within {} ms", off, data.size(), limit_ms));
            pollfd p{in_fd_, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(std::min(left, 100.0) + 0.999));
        } else if (n < 0 && errno == EPIPE) {
            throw ConnectionError("subprocess: the child closed its input (it has ended?)");
        } else if (n < 0 && errno != EINTR) {
            throw ConnectionError(fmt::format("subprocess: write: {}", std::strerror(errno)));
        }
    }
}

// True does not promise new bytes: a time-out also returns true, with pending_ unchanged. False
// means the stream is closed, the output has ended or reading failed.
bool IostreamSubprocess::fill(double timeout_ms) {
    if (out_fd_ < 0 || eof_) return false;
    const double deadline = time_now_ms() + std::max(0.0, timeout_ms);
    for (;;) {
        check_interrupt();
        std::array<std::uint8_t, 65536> buf;
        const ssize_t n = ::read(out_fd_, buf.data(), buf.size());
        if (n > 0) {
            // One successful read is enough; the caller gets what is there instead of waiting for
            // a full buffer.
            pending_.insert(pending_.end(), buf.begin(), buf.begin() + n);
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            eof_ = true;
            return false;
        }
        // With a negative time-out the deadline is ignored and each round polls for another 100
        // ms.
        const double left = timeout_ms < 0 ? 100.0 : deadline - time_now_ms();
        if (left <= 0) return true;
        pollfd p{out_fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min(left, 100.0) + 0.999));
    }
}

// Bytes left in pending_ are handed out without touching the pipe, even if fewer than `rlen`. An
// empty result can also mean that the time-out ran out.
std::optional<Bytes> IostreamSubprocess::read(std::size_t rlen) {
    if (pending_.empty()) fill(timeout().value_or(-1));
    const std::size_t n = std::min(rlen, pending_.size());
    Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

// Consumes nothing. poll() also reports a hang-up, so true can mean the end of the output, where
// the next read() comes back empty without waiting.
bool IostreamSubprocess::wait_for_data(double timeout_ms) {
    if (!pending_.empty()) return true;
    if (out_fd_ < 0) return false;
    const double deadline = time_now_ms() + timeout_ms;
    for (;;) {
        check_interrupt();
        pollfd p{out_fd_, POLLIN, 0};
        const double left = std::max(0.0, deadline - time_now_ms());
        if (::poll(&p, 1, static_cast<int>(std::min(left, 100.0))) > 0) return true;
        if (time_now_ms() >= deadline) return false;
    }
}

void IostreamSubprocess::flush_input() {
    pending_.clear();
    // The pipe is non-blocking, so an empty one gives -1 and ends the loop. eof_ is left alone; a
    // later fill() finds the end by itself.
    while (!eof_ && out_fd_ >= 0) {
        std::array<std::uint8_t, 65536> buf;
        if (::read(out_fd_, buf.data(), buf.size()) <= 0) break;
    }
}

// Ends the child in steps: end of input and 1000 ms to finish, then SIGTERM and 500 ms, then
// SIGKILL. Output not yet read from the pipe is lost. A second call returns at the pid_ check.
void IostreamSubprocess::close() {
    close_fd(in_fd_);  // the child sees the end of its input
    close_fd(out_fd_);
    if (pid_ <= 0) return;
    int status = 0;
    // Looks at least once, then every 5 ms. ECHILD counts as done because there is no child left
    // to wait for.
    const auto reap_within = [&](double ms) {
        const double deadline = time_now_ms() + ms;
        do {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno == ECHILD)) return true;
            sleep_ms(5);
        } while (time_now_ms() < deadline);
        return false;
    };
    if (!reap_within(1000)) {
        ::kill(pid_, SIGTERM);
        if (!reap_within(500)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    // A child ended by a signal has no exit code and gives -1, the same value as before close().
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
}

void IostreamSubprocess::write_text(std::string_view text) {
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (use_encoding_.empty() || is_utf8_name(use_encoding_)) {
        write(bytes);
        return;
    }
    // The whole text is converted before the first write, so text that cannot be encoded sends
    // nothing.
    const auto out = convert(bytes, "UTF-8", use_encoding_);
    if (!out) throw ValueError(fmt::format("text cannot be encoded as {}", use_encoding_));
    write(ByteView(reinterpret_cast<const std::uint8_t*>(out->data()), out->size()));
}

// Tries the chosen encoding, then one fallback. With "utf8", the bytes C4 E3 are not valid UTF-8
// and are read as one GBK character; with "latin1" the fallback would be UTF-8.
std::string IostreamSubprocess::decode(ByteView bytes) const {
    const std::string raw(bytes.begin(), bytes.end());
    const std::string enc = use_encoding_.empty() ? std::string("utf8") : use_encoding_;
    if (is_utf8_name(enc)) {
        if (is_valid_utf8(raw)) return raw;
    } else if (auto t = convert(bytes, enc, "UTF-8")) {
        return *t;
    }
    const std::string fallback = to_lower(enc).find("utf") != std::string::npos ? "GBK" : "UTF-8";
    if (fallback == "UTF-8" && is_valid_utf8(raw)) return raw;
    if (auto t = convert(bytes, fallback, "UTF-8")) return *t;
    throw DecodeError(fmt::format("subprocess output is neither {} nor {}", enc, fallback));
}

// `n` counts bytes of raw output, not characters, so a multi-byte character can be split between
// two calls.
std::optional<std::string> IostreamSubprocess::read_text(std::size_t n) {
    const auto b = read(n);
    if (!b) return std::nullopt;
    return decode(*b);
}

// Returns the line with its '\n', so an empty string means that nothing came before the end or a
// time-out. With "ab\ncd" pending, the first call gives "ab\n" and "cd" waits for more output. The
// time-out starts anew with each fill().
std::string IostreamSubprocess::readline() {
    for (;;) {
        const auto nl = std::find(pending_.begin(), pending_.end(), '\n');
        if (nl != pending_.end()) {
            const auto end = nl + 1;
            // Decoded before the erase: if decode() throws, the line is still in pending_.
            const std::string line =
                decode(ByteView(&*pending_.begin(), static_cast<std::size_t>(end - pending_.begin())));
            pending_.erase(pending_.begin(), end);
            return line;
        }
        const std::size_t before = pending_.size();
        // fill() returns true on a time-out too; the unchanged size tells that case from new data.
        // An unfinished line is then handed out as it is.
        if (!fill(timeout().value_or(-1)) || pending_.size() == before) {  // the end, or a time-out
            const std::string rest = decode(pending_);
            pending_.clear();
            return rest;
        }
    }
}

// Stops at the first empty line from readline(), so a time-out ends the list as well as the end of
// the output. An empty line of the child arrives as "\n" and does not stop it.
std::vector<std::string> IostreamSubprocess::readlines() {
    std::vector<std::string> lines;
    for (;;) {
        std::string line = readline();
        if (line.empty()) return lines;
        lines.push_back(std::move(line));
    }
}

}  // namespace qzbp
