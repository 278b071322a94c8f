// The library's log file: one process-wide text file, written only when it
// already exists, each entry stamped with the local time and flushed at once.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#if defined(__MINGW32__)
#define VARLO_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define VARLO_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace varlo {

enum class LogLevel { info, error };

class LogFile {
public:
    // Entries beyond this size empty the file first.
    static constexpr long kMaxBytes = 50000000;

    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void Open(const char* path, const char* mode);
    void Write(LogLevel level, const char* format, ...) VARLO_PRINTF_FORMAT(3, 4);
    void WriteV(LogLevel level, const char* format, va_list args);
    bool is_open() const { return file_ != nullptr; }
    const std::string& path() const { return path_; }

private:
    std::recursive_mutex lock_;
    std::string path_ = "log.txt";
    std::string mode_ = "a+";
    std::FILE* file_ = nullptr;
};

// The one log of the process.
LogFile& log();

}  // namespace varlo

#define VARLO_INFO(...) ::varlo::log().Write(::varlo::LogLevel::info, __VA_ARGS__)
#define VARLO_ERROR(...) ::varlo::log().Write(::varlo::LogLevel::error, __VA_ARGS__)
