/*
 * Writes to a descriptor with SIGPIPE blocked on the calling thread, and polls a descriptor for
 * room.
 */
#include "toolkit/fd_write.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace qzbp {

ssize_t write_nosigpipe(int fd, const void* data, std::size_t len) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    // A SIGPIPE already waiting for this thread is not ours to consume.
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    const ssize_t n = ::write(fd, data, len);
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        // The signal must be taken while still blocked, or restoring the mask would deliver it.
        // The zero timeout keeps this from waiting when nothing is pending.
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // The signal calls above may change errno, so the write's own value is put back last.
    errno = err;
    return n;
}

bool fd_writable(int fd, int timeout_ms) {
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    return r > 0;
}

}  // namespace qzbp
