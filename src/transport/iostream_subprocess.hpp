#pragma once
// IostreamSubprocess: a child process reached through pipes. Its standard
// error is merged into its standard output.
//
// The command is an argument vector run directly (searched on PATH), never
// through a shell; a caller that wants a shell passes one explicitly
// ({"sh", "-c", "..."}).
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "transport/iostream.hpp"

namespace qzbp {

class IostreamSubprocess : public Iostream {
public:
    explicit IostreamSubprocess(const std::vector<std::string>& cmd, std::string use_encoding = "utf8");
    ~IostreamSubprocess() override;

    // Bytes to the child's standard input. A child that does not read them
    // within write_timeout_ms() gives TimeoutError; one that has ended (or
    // closed its input) ConnectionError.
    void write(ByteView data) override;
    // Up to `rlen` bytes of the child's output; waits up to timeout() when one
    // is set, else until something comes. Empty at the end of the output.
    std::optional<Bytes> read(std::size_t rlen = 1) override;
    bool wait_for_data(double timeout_ms = 0) override;
    void flush_input() override;
    // Closes the pipes and ends the child (asked first, then forced).
    void close() override;

    // Text operations: encoded with / decoded from use_encoding (UTF-8 text
    // on this side). A text that does not decode falls back to "gbk" when
    // the encoding is a UTF one, else to "utf8".
    void write_text(std::string_view text);
    void flush() {}  // pipe writes are unbuffered
    std::optional<std::string> read_text(std::size_t n = 1);
    std::string readline();
    std::vector<std::string> readlines();
    std::string decode(ByteView bytes) const;

    pid_t pid() const { return pid_; }
    const std::string& use_encoding() const { return use_encoding_; }
    // Exit status once the child ended and close() reaped it (-1 before).
    int exit_status() const { return exit_status_; }

private:
    // Moves what the pipe holds into pending_, waiting up to `timeout_ms`
    // (< 0: until data or the end). False at the end of the output.
    bool fill(double timeout_ms);

    pid_t pid_ = -1;
    int in_fd_ = -1;   // the child's standard input (our write end)
    int out_fd_ = -1;  // the child's standard output and error (our read end)
    bool eof_ = false;
    Bytes pending_;
    std::string use_encoding_;
    int exit_status_ = -1;
};

}  // namespace qzbp
