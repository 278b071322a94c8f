#pragma once
// Writing to a pipe, terminal or socket descriptor without ever raising
// SIGPIPE, whatever the process does with that signal: a reader that went
// away shows as EPIPE, and the caller decides what that means.
#include <cstddef>
#include <sys/types.h>

namespace qzbp {

// One write(2) of up to `len` bytes with SIGPIPE held back on this thread (a
// SIGPIPE the write raises is consumed). Returns what write(2) returns, errno
// set as it leaves it.
ssize_t write_nosigpipe(int fd, const void* data, std::size_t len);

// Waits until `fd` accepts a write, up to `timeout_ms` (0: just looks).
// True when writable (or in error: the next write reports it).
bool fd_writable(int fd, int timeout_ms);

}  // namespace qzbp
