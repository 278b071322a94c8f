#pragma once
// The print manager behind toolkit/print.hpp: its outputs (console first, at
// most one log file after it) and the asynchronous writer that delivers the
// queued lines. Most code only needs print.hpp; this header is for the parts
// that manage outputs directly (the runner, tests).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/data_writer_func_asyn.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

namespace print_detail {

// Lines that may wait for delivery before print operations wait for room.
inline constexpr std::size_t QUEUE_CAPACITY = 4096;
// How long flush() and the exit wait for an output that takes nothing.
inline constexpr double FLUSH_STALL_MS = 2000;

// Output kinds as bits; a message names the kinds that may receive it.
inline constexpr std::uint8_t KIND_CONSOLE = 1;
inline constexpr std::uint8_t KIND_FILE = 2;
inline constexpr std::uint8_t KIND_ALL = 0xff;

struct Message {
    std::string text;
    int level = 0;
    std::uint8_t kinds = KIND_ALL;
    std::function<std::string()> on_pack;
};

}  // namespace print_detail

class Output {
public:
    Output(std::uint8_t kind, int level) : kind_(kind), level_(level) {}
    virtual ~Output() = default;
    virtual const char* kind_name() const = 0;
    // Writes the text and a newline.
    virtual void write(std::string_view text) = 0;
    // Pushes buffered text out (the worker calls it when the queue runs empty).
    virtual void flush() {}

    std::uint8_t kind() const { return kind_; }
    int level() const { return level_; }
    bool enabled() const { return enabled_; }

private:
    friend class Manager;  // levels and flags change only under the writer's lock
    std::uint8_t kind_;
    int level_;
    bool enabled_ = true;
};

// Standard output (or a capture sink installed by tests). Lines are collected
// and written to the descriptor when the queue runs empty, in pieces that
// the descriptor accepts without blocking, so a stalled reader holds the
// worker only between pieces. A reader that went away (EPIPE) ends console
// output for good; the log file goes on.
class Console : public Output {
public:
    using Sink = std::function<void(std::string_view)>;
    explicit Console(int level) : Output(print_detail::KIND_CONSOLE, level) {}
    const char* kind_name() const override { return OUT_CONSOLE; }
    void write(std::string_view text) override;
    void flush() override { push(false); }
    // Writes what was collected. Waits for a stalled reader; with `stall_ms`
    // (>= 0) at most that long without progress, keeping what is left; once
    // the exit began see exiting(). With `interruptible` Ctrl-C ends the
    // wait with Interrupted (what was not written stays collected).
    void push(bool interruptible, double stall_ms = -1);
    void set_sink(Sink sink) { sink_ = std::move(sink); }
    // The process is ending: a reader that takes nothing for `stall_ms`, or a
    // new Ctrl-C, makes the console give up (what it holds is dropped).
    void exiting(double stall_ms);
    bool closed() const { return closed_.load(std::memory_order_relaxed); }
    bool abandoned() const { return abandoned_.load(std::memory_order_relaxed); }

private:
    Sink sink_;
    std::string pending_;
    std::atomic<bool> closed_{false};     // the reader went away
    std::atomic<bool> abandoned_{false};  // given up at exit
    std::atomic<bool> exiting_{false};
    std::atomic<double> exit_stall_ms_{0};
    std::atomic<int> exit_interrupts_{0};
};

// One dated log file, created at its first line: exclusively, owner-only,
// never through a link; when its name is taken it moves to the next free
// dated name.
class FileLogger : public Output {
public:
    FileLogger(int level, std::filesystem::path dir, std::string file_name, std::string stem, std::string suffix);
    ~FileLogger() override;
    const char* kind_name() const override { return OUT_FILE; }
    void write(std::string_view text) override;
    void flush() override;
    // Writes the closing line when the file is open, then closes it.
    void close();

    const std::filesystem::path& dir() const { return dir_; }
    const std::string& file_name() const { return file_name_; }
    std::filesystem::path path() const { return dir_ / file_name_; }
    const std::string& stem() const { return stem_; }
    const std::string& suffix() const { return suffix_; }
    bool is_open() const { return file_ != nullptr; }

private:
    // Creates the file exclusively (see open_file in print.cpp).
    void open_file();

    std::filesystem::path dir_;
    std::string file_name_;
    std::string stem_;
    std::string suffix_;
    std::FILE* file_ = nullptr;
    std::string line_;
};

class Manager {
public:
    // The process-wide manager, created on first use (static initialisation
    // included) and never destroyed, so its worker can outlive main().
    static Manager& instance();

    void set_level(int level);
    int level() const;
    void set_enabled(bool enabled);
    bool enabled() const;

    bool can_print(int level) const;
    void set_console_enabled(bool enabled);
    void set_console_level(int level);
    int console_level() const;
    void set_console_sink(Console::Sink sink);

    void queue(print_detail::Message&& message);
    // Every line queued so far is delivered and the outputs flushed. Ctrl-C
    // ends the wait with Interrupted; an output that takes nothing for
    // FLUSH_STALL_MS (a paused terminal, a pipe nobody reads) ends it too,
    // and what it did not take stays queued for it.
    void flush();
    // done() for the end of the process: never throws, and never waits for
    // ever on a stalled standard output; lines go on reaching the console as
    // long as it takes them (no `stall_ms` without progress; a new Ctrl-C
    // stops the wait for the console) and always reach the log file, which is
    // then closed.
    void finish(double stall_ms);
    // Lines queued and not yet delivered, and the queue's bound.
    std::size_t queued() const { return writer_.pending(); }
    std::size_t queue_capacity() const { return writer_.capacity(); }
    void begin_log(const std::string& path, int level, long long log_count, long long log_size, long long log_days);
    void done();
    // Full path of the attached log file, empty when none.
    std::string log_file_path() const;

private:
    Manager();
    void deliver(print_detail::Message& message);
    void flush_outputs();
    // Closes the log file (its closing line first) and detaches it; under the lock.
    void detach_log();
    void update_threshold();
    // Applies a change to levels or enables under the writer's lock, so no
    // delivery sees half of it, and recomputes the level threshold.
    template <typename F>
    void reconfigure(F&& change) {
        std::lock_guard lock(writer_.lock());
        change();
        update_threshold();
    }

    int level_ = LEVEL_DEBUG;
    bool enabled_ = true;
    std::vector<std::unique_ptr<Output>> outputs_;
    Console* console_ = nullptr;
    FileLogger* file_logger_ = nullptr;
    mutable DataWriterFuncAsyn<print_detail::Message> writer_;
};

namespace print_detail {

// The unqualified name of a function as std::source_location spells it:
// "void ns::Cls::run(int) const" gives "run", a lambda gives "<lambda>".
std::string_view short_function_name(std::string_view full);

// "stem-YYYY-MM-DD_HHMMSSmmm.suffix" for the local time `ms` (since the epoch).
std::string dated_log_name(const std::string& stem, const std::string& suffix, long long ms);

// A log file's age for trimming: its creation time (seconds since the epoch)
// where the file system records one, else its last status change. The
// modification time plays no part: it is whatever a copy or a tool set.
double log_file_created_s(const std::filesystem::path& path);

// Old log files of `stem` and `suffix` in `dir` are trimmed by size, then age,
// then count (negative limits mean 4294967295). Returns the names deleted.
// `created_s` gives each file's creation time (log_file_created_s unless a
// caller supplies the times itself).
std::vector<std::string> trim_log_files(
    const std::filesystem::path& dir, const std::string& stem, const std::string& suffix, long long log_count,
    long long log_size, long long log_days,
    const std::function<double(const std::filesystem::path&)>& created_s = log_file_created_s);

}  // namespace print_detail

}  // namespace qzbp
