// The print manager: level test and formatting on the calling thread, delivery
// to the outputs on one background worker.
#include "toolkit/print.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "toolkit/errors.hpp"
#include "toolkit/fd_write.hpp"
#include "toolkit/print_manager.hpp"
#include "toolkit/progress.hpp"
#include "toolkit/time.hpp"

namespace qzbp {

namespace fs = std::filesystem;
using print_detail::Message;

namespace print_detail {

// Matches the manager at start: console at INFO, manager at DEBUG.
std::atomic<int> g_threshold{LEVEL_INFO};

namespace {

// "[HH:MM:SS.mmm]"; the local time of the current second is cached per
// thread, so only a second change costs a localtime call.
void append_time(std::string& out) {
    using namespace std::chrono;
    // The clock is read once, so the seconds and the milliseconds belong to the same instant. For
    // example, 1700000000123456 us gives sec 1700000000 and ms 123.
    const long long us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const long long sec = us / 1000000;
    const int ms = static_cast<int>((us % 1000000) / 1000);
    // No real second equals -1, so the first call on each thread fills hms before it is used.
    thread_local long long cached_sec = -1;
    thread_local char hms[16];
    if (sec != cached_sec) {
        const std::time_t t = static_cast<std::time_t>(sec);
        std::tm tm{};
        localtime_r(&t, &tm);
        std::strftime(hms, sizeof hms, "%H:%M:%S", &tm);
        cached_sec = sec;
    }
    out += '[';
    out += hms;
    out += '.';
    // Three separate digits keep the leading zeros: ms 7 becomes "007", so the stamp has a fixed
    // width.
    out += static_cast<char>('0' + ms / 100);
    out += static_cast<char>('0' + ms / 10 % 10);
    out += static_cast<char>('0' + ms % 10);
    out += ']';
}

// Accepts both slash styles; a path without any slash is returned whole. The result is a view into
// the argument.
std::string_view base_name(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Turns output names into the bit mask that deliver() tests. An empty list selects every output,
// but a non-empty list of unknown names gives 0, and such a message reaches no output.
std::uint8_t kinds_of(const std::vector<std::string>& outtypes) {
    if (outtypes.empty()) return KIND_ALL;
    std::uint8_t kinds = 0;
    for (const auto& t : outtypes) {
        if (t == OUT_CONSOLE) kinds |= KIND_CONSOLE;
        if (t == OUT_FILE) kinds |= KIND_FILE;
    }
    return kinds;
}

}  // namespace

// Reduces a compiler-made signature to the bare name: "void qzbp::Console::push(bool, double)"
// loses its parameter list, then everything up to the last "::", leaving "push". The result is a
// view into the argument or a literal, so nothing is allocated.
std::string_view short_function_name(std::string_view f) {
    if (const auto with = f.find(" [with "); with != std::string_view::npos) f = f.substr(0, with);
    // Drop the parameter list (and qualifiers after it) unless the name ends
    // in something else, as a lambda's "...::<lambda()>" does.
    if (const auto close = f.rfind(')');
        close != std::string_view::npos && f.find_first_of(":>", close) == std::string_view::npos) {
        // Walks back from the last ')' to its matching '('. Counting depth matters for nested
        // parameters: "void run(int (*)(char)) const" is cut before "(int", not before "(char".
        int depth = 0;
        for (std::size_t i = close + 1; i-- > 0;) {
            if (f[i] == ')') ++depth;
            else if (f[i] == '(' && --depth == 0) {
                f = f.substr(0, i);
                break;
            }
        }
    }
    // The last component outside <...> and (...): after "::" or the return type.
    int depth = 0;
    // Stays 0 when no separator is found, so a plain "main" is kept whole. Separators inside
    // brackets are skipped: "ns::f<x::y>" gives "f<x::y>", not "y>".
    std::size_t begin = 0;
    for (std::size_t i = f.size(); i-- > 0;) {
        const char c = f[i];
        if (c == '>' || c == ')') ++depth;
        else if ((c == '<' || c == '(') && depth > 0) --depth;
        else if (depth == 0 && (c == ' ' || (c == ':' && i > 0 && f[i - 1] == ':'))) {
            begin = i + 1;
            break;
        }
    }
    f = f.substr(begin);
    if (f.starts_with("<lambda")) return "<lambda>";
    // "operator<" etc. keep their symbol; a conversion operator shows as its type.
    return f;
}

// Builds the finished text on the calling thread and queues it. A null opts means a prefix, a
// single space before the values and the default outputs of Message. A prefixed line looks like
// "[HH:MM:SS.mmm] [tag] [file.cpp:42:name] body". The level is not tested here; callers do that
// first.
void submit(int level, const char* tag, const std::source_location& loc, const PrintOpts* opts, bool has_values,
            std::string&& body) {
    Message message;
    message.level = level;
    if (!opts || opts->use_prefix) {
        std::string& text = message.text;
        // Leaves room for a typical prefix, so that the appends below seldom have to reallocate.
        text.reserve(64 + body.size());
        append_time(text);
        if (tag) {
            text += " [";
            text += tag;
            text += ']';
        }
        text += " [";
        text += base_name(loc.file_name());
        text += ':';
        // The temporary format_int owns the digits and lives until the end of this statement, long
        // enough for the append.
        text += fmt::format_int(loc.line()).c_str();
        text += ':';
        text += short_function_name(loc.function_name());
        text += ']';
        if (has_values) text += opts ? opts->sep : std::string(" ");
        text += body;
    } else {
        message.text = std::move(body);
    }
    if (opts) {
        message.kinds = kinds_of(opts->outtypes);
        // The callback is copied and runs later in deliver(), so whatever it refers to must still
        // exist by then.
        message.on_pack = opts->on_pack;
    }
    Manager::instance().queue(std::move(message));
}

}  // namespace print_detail

// ---------------------------------------------------------------- outputs

void Console::write(std::string_view text) {
    // A sink replaces the terminal completely: it gets the line at once, without a newline, and
    // pending_ is not used.
    if (sink_) {
        sink_(text);
        return;
    }
    if (closed() || abandoned()) return;
    // A progress bar on the terminal steps aside for the line.
    const bool bar_hidden = console_line_begin();
    pending_.append(text);
    pending_ += '\n';
    // With a bar hidden the line must be out before console_line_end(), so it is pushed at once.
    // Otherwise lines collect until 64 KiB or a later push, which saves system calls.
    if (bar_hidden || pending_.size() >= (64u << 10)) push(false);
    if (bar_hidden) console_line_end();
}

// Sends pending_ to standard output until it is empty, the output fails or a time limit ends the
// wait. A negative stall_ms sets no limit of its own; then only exiting() bounds a stalled output.
// With interruptible set, a requested interrupt leaves by exception.
void Console::push(bool interruptible, double stall_ms) {
    if (sink_ || pending_.empty()) return;
    if (closed() || abandoned()) {
        pending_.clear();
        return;
    }
    // Text written through stdio (help, usage) comes first.
    if (__fpending(stdout) > 0) std::fflush(stdout);
    using clock = std::chrono::steady_clock;
    std::size_t off = 0;
    auto last_progress = clock::now();
    int failure = 0;
    while (off < pending_.size()) {
        if (interruptible && interrupt_requested()) {
            // The part already sent is removed before the throw, so a later push continues there
            // instead of printing it twice.
            pending_.erase(0, off);
            throw Interrupted{};
        }
        if (!fd_writable(STDOUT_FILENO, 100)) {
            if (stall_ms >= 0 && clock::now() - last_progress > std::chrono::duration<double, std::milli>(stall_ms))
                break;  // the rest stays for later
            // Only an interrupt that came after exiting() counts, hence the comparison with the
            // saved number. Such an interrupt, or a stall beyond the exit limit, gives up the
            // console and its remaining text.
            if (exiting_.load(std::memory_order_relaxed) &&
                (interrupt_count() != exit_interrupts_.load(std::memory_order_relaxed) ||
                 clock::now() - last_progress >
                     std::chrono::duration<double, std::milli>(exit_stall_ms_.load(std::memory_order_relaxed)))) {
                abandoned_ = true;
                break;
            }
            continue;
        }
        // A piece a pipe takes whole once poll() found room.
        const std::size_t piece = std::min<std::size_t>(PIPE_BUF, pending_.size() - off);
        // With a PIPE_BUF of 4096, 10000 pending bytes go out as 4096, 4096 and 1808. A shorter
        // write is fine too, since off moves by what was really accepted.
        const ssize_t n = write_nosigpipe(STDOUT_FILENO, pending_.data() + off, piece);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            // Each accepted piece restarts the clock, so the limits measure time without progress
            // and a slow but living reader is not cut off.
            last_progress = clock::now();
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // Saved at once because later calls may change errno. EAGAIN, EWOULDBLOCK and EINTR do
            // not get here; they just repeat the loop.
            failure = errno;  // EPIPE: nobody reads any more
            closed_ = true;
            break;
        }
    }
    // After a stall only the sent part is dropped and the rest waits for the next push. Once
    // closed or abandoned, nothing will ever be sent, so the buffer is emptied.
    if (closed() || abandoned()) pending_.clear();
    else pending_.erase(0, off);
    // Reported last, when pending_ is settled, and to the file only, because the console is the
    // output that has just failed.
    if (failure != 0)
        print_warn(PrintOpts{.outtypes = {OUT_FILE}},
                   fmt::format("standard output failed ({}): console output stops", std::strerror(failure)));
}

// Puts push() into its shutdown mode, even one already waiting on another thread. The current
// interrupt count is the baseline, so interrupts from before the shutdown do not discard output.
void Console::exiting(double stall_ms) {
    exit_stall_ms_ = stall_ms;
    exit_interrupts_ = interrupt_count();
    exiting_ = true;
}

// Opens nothing: the file is created by the first write(), so a log that receives no message
// leaves no file.
FileLogger::FileLogger(int level, fs::path dir, std::string file_name, std::string stem, std::string suffix)
    : Output(print_detail::KIND_FILE, level),
      dir_(std::move(dir)),
      file_name_(std::move(file_name)),
      stem_(std::move(stem)),
      suffix_(std::move(suffix)) {}

// Closes the stream without the final line that close() adds. After close() the pointer is null,
// so the stream is not closed twice.
FileLogger::~FileLogger() {
    if (file_) std::fclose(file_);
}

void FileLogger::open_file() {
    for (int attempt = 1;; ++attempt) {
        // Created here and now, never through a link and never over an
        // existing file; readable by the owner alone.
        const int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // On success the stream owns fd and fclose() closes both; on failure fd is still ours
            // and must be closed by hand.
            file_ = ::fdopen(fd, "wb");
            if (!file_) {
                ::close(fd);
                throw FileError("cannot open log file " + path().string());
            }
            // Must come before the first write to the stream. Lines then collect in a 64 KiB
            // buffer and reach the file when it fills, on flush() or on close().
            std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
            return;
        }
        // Only a taken name is worth another try, and only up to 1000 times; any other error, such
        // as a missing directory, ends the loop at once.
        if (errno != EEXIST || attempt > 1000)
            throw FileError("cannot create log file " + path().string() + ": " + std::strerror(errno));
        // The name is taken (by a file or a link put there): the next one.
        using namespace std::chrono;
        const long long ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        // Adding the attempt number gives a different name even when several tries fall into the
        // same millisecond.
        file_name_ = print_detail::dated_log_name(stem_, suffix_, ms + attempt);
    }
}

void FileLogger::write(std::string_view text) {
    if (!file_) open_file();
    // line_ is a member so that its memory is reused from one message to the next; text and
    // newline go out in one call.
    line_.assign(text);
    line_ += '\n';
    if (std::fwrite(line_.data(), 1, line_.size(), file_) != line_.size())
        throw FileError("cannot write log file " + path().string());
}

void FileLogger::flush() {
    if (file_) std::fflush(file_);
}

void FileLogger::close() {
    if (!file_) return;
    std::string line;
    print_detail::append_time(line);
    line += " [print.cpp] " + file_name_ + " close\n";
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fclose(file_);
    file_ = nullptr;
}

// ---------------------------------------------------------------- log files

namespace print_detail {

namespace {

constexpr long long NO_LIMIT = 4294967295LL;

struct OldLog {
    fs::path path;
    std::string name;
    std::uintmax_t size;
    double created_s;  // seconds since the epoch
};

}  // namespace

// Prefers the birth time and falls back to the status change time where the file system records
// none. A link is judged by itself, not by its target. On failure the result is 0, which makes the
// file look like the oldest one.
double log_file_created_s(const fs::path& path) {
    struct statx stx {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &stx) != 0) return 0;
    const auto secs = [](const struct statx_timestamp& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; };
    return (stx.stx_mask & STATX_BTIME) ? secs(stx.stx_btime) : secs(stx.stx_ctime);
}

namespace {

// False also when the file was already gone, since fs::remove reports that as false without an
// error.
bool remove_file(const fs::path& path) {
    std::error_code ec;
    return fs::remove(path, ec) && !ec;
}

}  // namespace

// The three-digit milliseconds follow the seconds directly: "app", ".log" and an ms ending in 007
// give "app-YYYY-MM-DD_HHMMSS007.log". For one stem, names therefore sort by local time.
std::string dated_log_name(const std::string& stem, const std::string& suffix, long long ms) {
    return stem + "-" + format_local_time(ms * 1000, "%Y-%m-%d_%H%M%S") + fmt::format("{:03}", ms % 1000) + suffix;
}

// Deletes old logs in three passes over one list, oldest first: by total size, by age, then by
// count. Each pass sees only what the earlier ones left. A file that cannot be deleted is passed
// over, and the names of the deleted files are returned.
std::vector<std::string> trim_log_files(const fs::path& dir, const std::string& stem, const std::string& suffix,
                                        long long log_count, long long log_size, long long log_days,
                                        const std::function<double(const fs::path&)>& created_s) {
    // Negative limits are replaced, but 0 is a real limit: a log_count of 0 removes every matching
    // file that can be removed.
    if (log_count < 0) log_count = NO_LIMIT;
    if (log_size < 0) log_size = NO_LIMIT;
    if (log_days < 0) log_days = NO_LIMIT;
    const std::string prefix = stem + "-";
    std::vector<OldLog> logs;
    std::error_code ec;
    for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length test stops prefix and suffix from sharing characters: with prefix "a-" and
        // suffix "-b", the name "a-b" would otherwise match. The date part is not checked, so any
        // regular file with this start and end counts as a log.
        if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        const auto size = it->file_size(fec);
        if (fec) continue;
        logs.push_back({it->path(), name, size, created_s(it->path())});
    }
    // Oldest first; the time stamp in the name breaks ties.
    std::sort(logs.begin(), logs.end(), [](const OldLog& a, const OldLog& b) {
        return a.created_s != b.created_s ? a.created_s < b.created_s : a.name < b.name;
    });

    std::vector<std::string> deleted;
    // On success the next entry moves into position i, so the loops below advance i only when the
    // file was kept.
    auto drop = [&](std::size_t i) {
        if (!remove_file(logs[i].path)) return false;
        deleted.push_back(logs[i].name);
        logs.erase(logs.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    };

    // a. size
    long long excess = -log_size;
    // Excess is the total minus the limit. Sizes 50, 30 and 40 with a limit of 100 give 20;
    // deleting the oldest makes it -30 and the pass stops.
    for (const auto& l : logs) excess += static_cast<long long>(l.size);
    for (std::size_t i = 0; excess > 0 && i < logs.size();) {
        // Copied first, because drop() erases the entry that holds it.
        const auto size = static_cast<long long>(logs[i].size);
        if (drop(i)) excess -= size;
        else ++i;
    }
    // b. age in whole days
    const double now_s = time_now_s();
    for (std::size_t i = 0; i < logs.size();) {
        // Part days are cut off: a file 2.9 days old counts as 2, so it goes with log_days 2 and
        // stays with log_days 3.
        const double days = std::floor((now_s - logs[i].created_s) / 86400.0);
        if (days >= static_cast<double>(log_days) && drop(i)) continue;
        ++i;
    }
    // c. count
    long long count_excess = static_cast<long long>(logs.size()) - log_count;
    for (std::size_t i = 0; count_excess > 0 && i < logs.size();) {
        if (drop(i)) --count_excess;
        else ++i;
    }
    return deleted;
}

}  // namespace print_detail

// ---------------------------------------------------------------- manager

Manager& Manager::instance() {
    // Leaked on purpose: the worker may still run while statics are destroyed.
    static Manager* manager = new Manager();
    return *manager;
}

Manager::Manager()
    : writer_([this](Message& m) { deliver(m); }, {}, true, [this] { flush_outputs(); }, print_detail::QUEUE_CAPACITY) {
    // outputs_ owns the console and console_ only points to it. The pointer stays valid because
    // detach_log() removes nothing but the file logger.
    auto console = std::make_unique<Console>(LEVEL_INFO);
    console_ = console.get();
    outputs_.push_back(std::move(console));
    update_threshold();
    // A normal return from main() still drains the queue and closes the log.
    std::atexit([] { Manager::instance().finish(print_detail::FLUSH_STALL_MS); });
}

// Computes the one number callers test before formatting: the lowest level of the enabled outputs,
// raised to the manager's own level. Outputs at 2 and 1 give 1 with the manager at 1, but 3 with
// the manager at 3. With nothing enabled it is INT_MAX. It must be called again after a change to
// a level, a switch or the list of outputs.
void Manager::update_threshold() {
    int threshold = INT_MAX;
    if (enabled_) {
        for (const auto& out : outputs_)
            if (out->enabled_) threshold = std::min(threshold, out->level_);
        if (threshold != INT_MAX) threshold = std::max(threshold, level_);
    }
    print_detail::g_threshold.store(threshold, std::memory_order_relaxed);
}

void Manager::set_level(int level) {
    reconfigure([&] { level_ = level; });
}

int Manager::level() const {
    std::lock_guard lock(writer_.lock());
    return level_;
}

void Manager::set_enabled(bool enabled) {
    reconfigure([&] { enabled_ = enabled; });
}

bool Manager::enabled() const {
    std::lock_guard lock(writer_.lock());
    return enabled_;
}

bool Manager::can_print(int level) const { return print_detail::may_print(level); }

void Manager::set_console_enabled(bool enabled) {
    reconfigure([&] { console_->enabled_ = enabled; });
}

void Manager::set_console_level(int level) {
    reconfigure([&] { console_->level_ = level; });
}

int Manager::console_level() const {
    std::lock_guard lock(writer_.lock());
    return console_->level_;
}

void Manager::set_console_sink(Console::Sink sink) {
    std::lock_guard lock(writer_.lock());
    // Flushed before the switch, because push() does nothing once a sink is set and the buffered
    // text would be left behind.
    console_->flush();
    console_->set_sink(std::move(sink));
}

void Manager::queue(Message&& message) { writer_.write(std::move(message)); }

// The on_pack text is added once, before the loop, so every output gets the same line. The level
// is tested again per output because the shared threshold only tells that some output may want the
// message.
void Manager::deliver(Message& message) {
    if (message.on_pack) message.text += message.on_pack();
    for (const auto& out : outputs_) {
        if (out->enabled_ && out->level_ <= message.level && (message.kinds & out->kind_)) out->write(message.text);
    }
}

void Manager::flush_outputs() {
    for (const auto& out : outputs_) {
        // Each output has its own try, so a failing one does not keep the others from being
        // flushed.
        try {
            out->flush();
        } catch (...) {}
    }
}

void Manager::flush() {
    using print_detail::FLUSH_STALL_MS;
    // The queue comes first: messages still waiting there have not reached the buffers that are
    // flushed below.
    if (!writer_.flush(FLUSH_STALL_MS)) return;  // an output is stalled
    std::unique_lock lock(writer_.lock(), std::defer_lock);
    // Waits in slices of 100 ms so that an interrupt is noticed between them, and gives up after
    // FLUSH_STALL_MS.
    for (int waited = 0; !lock.try_lock_for(std::chrono::milliseconds(100)); waited += 100) {
        check_interrupt();
        if (waited >= FLUSH_STALL_MS) return;
    }
    for (const auto& out : outputs_) {
        try {
            if (out.get() == console_) console_->push(true, FLUSH_STALL_MS);
            else out->flush();
        } catch (const std::exception&) {}
    }
}

// Delivers what is queued, flushes and closes the log within limited waits. The console must enter
// its exit mode before the drain, or a stalled terminal could hold up the worker. A second call
// finds no file logger and has no log to close.
void Manager::finish(double stall_ms) {
    writer_.no_wait();
    console_->exiting(stall_ms);
    // The console gives up by itself after stall_ms without progress; a
    // longer stall is the log file's disk.
    const double bound_ms = stall_ms + 1000;
    writer_.drain(bound_ms, [] { return false; });
    std::unique_lock lock(writer_.lock(), std::defer_lock);
    // Without the lock the outputs may still be in use, so they are left as they are rather than
    // closed under the worker.
    if (!lock.try_lock_for(std::chrono::duration<double, std::milli>(bound_ms))) return;
    flush_outputs();
    detach_log();
}

// The caller holds the writer lock. The order matters: close while the logger exists, erase it by
// comparing with file_logger_, and only then clear that pointer. An error from close() is
// swallowed so that the logger is removed in any case.
void Manager::detach_log() {
    if (!file_logger_) return;
    try {
        file_logger_->close();
    } catch (...) {}
    std::erase_if(outputs_, [this](const auto& out) { return out.get() == file_logger_; });
    file_logger_ = nullptr;
    update_threshold();
}

void Manager::begin_log(const std::string& path, int level, long long log_count, long long log_size,
                        long long log_days) {
    if (path.empty()) return;
    std::lock_guard lock(writer_.lock());
    // While a log is active, a further call changes nothing; done() has to end the first log
    // before another can begin.
    if (file_logger_) return;
    const fs::path p(path);
    // "logs/run.txt" becomes directory "logs", stem "run" and suffix ".txt"; "logs/run" gets
    // ".log". The given path is a pattern, and the real file name also carries the date.
    std::string suffix = p.extension().string();
    if (suffix.empty()) suffix = ".log";
    const std::string stem = p.stem().string();
    const fs::path dir = p.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec || !fs::is_directory(dir)) throw FileError("cannot create log directory " + dir.string());
    }
    // Runs before the new file exists, so that file is not counted: with log_count 5, five old
    // logs may stay beside the new one.
    print_detail::trim_log_files(dir, stem, suffix, log_count, log_size, log_days);
    // A new name per start: never reopen (and so truncate) an earlier file
    // that was started within the same millisecond.
    using namespace std::chrono;
    long long ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    std::string name;
    for (;;) {
        name = print_detail::dated_log_name(stem, suffix, ms);
        std::error_code ec;
        // Only picks a likely free name. The file is created at the first write, and open_file()
        // chooses another name if this one has been taken by then.
        if (!fs::exists(dir / name, ec)) break;
        ++ms;
    }
    auto logger = std::make_unique<FileLogger>(level, dir, name, stem, suffix);
    file_logger_ = logger.get();
    outputs_.push_back(std::move(logger));
    update_threshold();
}

void Manager::done() {
    // Called before locking, because flush() takes the same lock itself.
    flush();
    std::lock_guard lock(writer_.lock());
    detach_log();
}

// Empty when no log is active. Before the first message the named file may not exist yet, and its
// name can still change when it is opened.
std::string Manager::log_file_path() const {
    std::lock_guard lock(writer_.lock());
    return file_logger_ ? file_logger_->path().string() : std::string();
}

// ---------------------------------------------------------------- free functions

int loglevel_int(int level) { return level; }

// One digit is taken as the number itself, so "3" gives 3; names ignore case and give their
// position plus one, so "warn" also gives 3. Anything else throws, including an empty text and
// "10".
int loglevel_int(std::string_view level) {
    static const char* const names[] = {"DEBUG", "INFO", "WARN", "ERROR", "NOTICE", "CRITICAL"};
    if (level.size() == 1) {
        if (level[0] >= '0' && level[0] <= '9') return level[0] - '0';
    } else {
        const auto up = to_upper(level);
        for (int i = 0; i < 6; ++i)
            if (up == names[i]) return i + 1;
    }
    throw ValueError("invalid log level: " + std::string(level));
}

void print_on() { Manager::instance().set_console_enabled(true); }
void print_off() { Manager::instance().set_console_enabled(false); }
bool can_print(int level) { return print_detail::may_print(level); }

// Changes the console's level only; an active log file keeps the level it was started with. The
// check below 1 is needed because loglevel_int() accepts the text "0".
void print_set_level(int level) {
    level = loglevel_int(level);
    if (level < 1) throw ValueError("invalid log level: " + std::to_string(level));
    Manager::instance().set_console_level(level);
}
void print_set_level(std::string_view level) { print_set_level(loglevel_int(level)); }
int print_get_level() { return Manager::instance().console_level(); }

void print_flush() { Manager::instance().flush(); }

void begin_log(const std::string& path, int level, long long log_count, long long log_size, long long log_days) {
    Manager::instance().begin_log(path, loglevel_int(level), log_count, log_size, log_days);
}
void begin_log(const std::string& path, std::string_view level, long long log_count, long long log_size,
               long long log_days) {
    Manager::instance().begin_log(path, loglevel_int(level), log_count, log_size, log_days);
}

void print_done() { Manager::instance().done(); }
void print_finish(double stall_ms) { Manager::instance().finish(stall_ms); }
std::string print_log_file() { return Manager::instance().log_file_path(); }

void print_set_console_sink(std::function<void(std::string_view)> sink) {
    Manager::instance().set_console_sink(std::move(sink));
}

void custom_print_ex(bool to_console, const std::string& text, const std::source_location& loc) {
    static const PrintOpts file_only{.outtypes = {OUT_FILE}};
    if (to_console) {
        print_detail::dispatch(LEVEL_CRITICAL, nullptr, print_detail::First(text, loc));
        return;
    }
    // submit() does no level test, so it is made here, before the text is copied.
    if (!print_detail::may_print(LEVEL_CRITICAL)) return;
    print_detail::submit(LEVEL_CRITICAL, nullptr, loc, &file_only, true, std::string(text));
}

}  // namespace qzbp
