/*
 * Appends time-stamped entries to one stdio stream that stays open between calls. Open installs
 * the stream and writes a banner through Write, which forwards to WriteV, where the entry is
 * formatted under the lock. While no file is open, writes return without effect.
 */
#include "log_file.hpp"

#include "platform.hpp"

#include <ctime>

namespace varlo {

LogFile::~LogFile() {
    if (file_ != nullptr) {
        std::fflush(file_);
        std::fclose(file_);
        file_ = nullptr;
    }
}

void LogFile::Open(const char* path, const char* mode) {
    std::lock_guard hold(lock_);
    path_ = path;
    mode_ = mode;
    if (file_ != nullptr) {
        std::fflush(file_);
        std::fclose(file_);
        file_ = nullptr;
    }
    // A link planted at the path must not turn our writes into writes elsewhere.
    file_ = os::open_regular_file(path_.c_str(), mode_.c_str());
    if (file_ == nullptr) {
        std::fputs("[ERR] The log file open failed! \n", stdout);
        std::fflush(stdout);
        return;
    }
    // Write takes lock_ again while Open still holds it, which works because the mutex is
    // recursive.
    Write(LogLevel::info, "================= Logging =================");
}

void LogFile::Write(LogLevel level, const char* format, ...) {
    if (file_ == nullptr) return;
    va_list args;
    va_start(args, format);
    WriteV(level, format, args);
    va_end(args);
}

void LogFile::WriteV(LogLevel level, const char* format, va_list args) {
    if (file_ == nullptr) return;
    std::lock_guard hold(lock_);
    if (file_ == nullptr) return;
    std::fseek(file_, 0, SEEK_END);
    // Tested before the entry is added, so the file can pass kMaxBytes by one entry; the next
    // write then truncates it with "w+", which also keeps the stream readable for the newline
    // check below.
    if (std::ftell(file_) > kMaxBytes) {
        std::fclose(file_);
        file_ = os::open_regular_file(path_.c_str(), "w+");
        if (file_ == nullptr) {
            std::fputs("[ERR] Clear the log file failed! \n", stdout);
            std::fflush(stdout);
            return;
        }
    }
    std::tm now{};
    int millis = 0;
    os::local_now(now, millis);
    std::fprintf(file_, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                 now.tm_hour, now.tm_min, now.tm_sec, millis);
    if (level == LogLevel::error) std::fputs("[ERR] ", file_);
    std::vfprintf(file_, format, args);
    // Every entry ends with exactly one newline, whether or not the text brought one.
    std::fseek(file_, -1, SEEK_END);
    const int last = std::fgetc(file_);
    // Stdio needs a reposition between a read and a following write on one stream, so this seek
    // must stay.
    std::fseek(file_, 0, SEEK_END);
    if (last != '\n') std::fputc('\n', file_);
    std::fflush(file_);
}

LogFile& log() {
    static LogFile instance;
    return instance;
}

}  // namespace varlo
