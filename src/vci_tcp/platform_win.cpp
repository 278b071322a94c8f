// Windows implementation of the operating-system layer (Winsock 2.2).
#include "platform.hpp"
#include "platform_sockets.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <mmsystem.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstring>

namespace varlo::os {

namespace {
SOCKET native(Handle h) { return h == kNoHandle ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<std::uint32_t>(h)); }
Handle held(SOCKET s) { return s == INVALID_SOCKET ? kNoHandle : static_cast<Handle>(static_cast<std::uint32_t>(s)); }
}  // namespace

int net_startup() {
    WSADATA data;
    const int rc = WSAStartup(MAKEWORD(2, 2), &data);
    return rc;
}
void net_cleanup() { WSACleanup(); }
void timer_resolution_begin() { timeBeginPeriod(1); }
void timer_resolution_end() { timeEndPeriod(1); }

std::uint32_t tick_ms() { return static_cast<std::uint32_t>(GetTickCount()); }
void sleep_ms(unsigned ms) { Sleep(ms); }

void local_now(std::tm& out, int& millis) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    out = std::tm{};
    out.tm_year = st.wYear - 1900;
    out.tm_mon = st.wMonth - 1;
    out.tm_mday = st.wDay;
    out.tm_hour = st.wHour;
    out.tm_min = st.wMinute;
    out.tm_sec = st.wSecond;
    millis = st.wMilliseconds;
}

int last_error() { return WSAGetLastError(); }
bool is_connection_aborted(int error) { return error == WSAECONNABORTED; }
int invalid_argument_error() { return WSAEINVAL; }
bool is_would_block(int error) { return error == WSAEWOULDBLOCK; }

Handle tcp_open() { return held(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }

void close(Handle h) {
    if (h != kNoHandle) closesocket(native(h));
}

void shutdown(Handle h) {
    if (h != kNoHandle) ::shutdown(native(h), SD_BOTH);
}

namespace detail {

bool connect_blocking(Handle h, const sockaddr_in& sa) {
    return ::connect(native(h), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

void set_nonblocking(Handle h, bool on) {
    u_long value = on ? 1 : 0;
    ioctlsocket(native(h), FIONBIO, &value);
}

int connect_start(Handle h, const sockaddr_in& sa) {
    return ::connect(native(h), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : WSAGetLastError();
}

int in_progress_error() { return WSAEWOULDBLOCK; }
int timed_out_error() { return WSAETIMEDOUT; }
int cancelled_error() { return WSAEINTR; }

// A failed attempt shows in select()'s exception set; SO_ERROR says why,
// and where it does not, the attempt was refused.
int pending_connect_error(Handle h) {
    const SOCKET s = native(h);
    int error = 0;
    int len = sizeof error;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len);
    if (error != 0) return error;
    fd_set e;
    FD_ZERO(&e);
    FD_SET(s, &e);
    timeval none{0, 0};
    return select(0, nullptr, nullptr, &e, &none) > 0 && FD_ISSET(s, &e) ? WSAECONNREFUSED : 0;
}

void set_last_error(int error) { WSASetLastError(error); }

// No SO_REUSEADDR: on Windows it would let another program take the port.
void prepare_bind(Handle) {}

bool bind_address(Handle h, const sockaddr_in& sa) {
    return ::bind(native(h), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

}  // namespace detail

bool listen(Handle h, int backlog) { return ::listen(native(h), backlog) == 0; }

Handle accept(Handle listener, char (&ip)[32], std::uint16_t& port) {
    sockaddr_in sa{};
    int len = sizeof sa;
    const SOCKET s = ::accept(native(listener), reinterpret_cast<sockaddr*>(&sa), &len);
    if (s == INVALID_SOCKET) return kNoHandle;
    std::memset(ip, 0, sizeof ip);
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    port = ntohs(sa.sin_port);
    return held(s);
}

std::uint16_t local_port(Handle h) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (getsockname(native(h), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

int recv(Handle h, void* buffer, int length) { return ::recv(native(h), static_cast<char*>(buffer), length, 0); }

int send(Handle h, const void* bytes, int length) {
    return ::send(native(h), static_cast<const char*>(bytes), length, 0);
}

// Winsock has no per-call "do not wait" flag: the socket is switched to
// non-blocking mode for this one call. The receive paths wait for readiness
// before they receive, so they are not disturbed by the moment in between.
int send_nowait(Handle h, const void* bytes, int length) {
    const SOCKET s = native(h);
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) return -1;
    int n = ::send(s, static_cast<const char*>(bytes), length, 0);
    const int error = n < 0 ? WSAGetLastError() : 0;
    u_long off = 0;
    ioctlsocket(s, FIONBIO, &off);
    if (n < 0 && error == WSAEWOULDBLOCK) n = 0;
    WSASetLastError(error);
    return n;
}

void set_abortive_close(Handle h) {
    const linger off{1, 0};
    setsockopt(native(h), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);
}

bool keepalive_enable(Handle h) {
    const BOOL on = TRUE;
    return setsockopt(native(h), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

// Windows sends ten probes before it gives up; the count is not settable per connection.
bool keepalive_values(Handle h, unsigned idle_ms, unsigned interval_ms, unsigned /*probes*/) {
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = idle_ms;
    values.keepaliveinterval = interval_ms;
    DWORD returned = 0;
    return WSAIoctl(native(h), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) ==
           0;
}

namespace {
int select_for(bool write, std::span<const Handle> handles, std::vector<Handle>& ready, int timeout_ms) {
    ready.clear();
    if (handles.empty()) {
        if (timeout_ms > 0) Sleep(static_cast<DWORD>(timeout_ms));
        return 0;
    }
    // One select() takes at most FD_SETSIZE sockets: test them group by group.
    // Only the first group waits; the others are tested without waiting.
    bool waited = false;
    for (std::size_t first = 0; first < handles.size(); first += FD_SETSIZE) {
        const std::size_t count = std::min<std::size_t>(FD_SETSIZE, handles.size() - first);
        fd_set r, e;
        FD_ZERO(&r);
        FD_ZERO(&e);
        for (std::size_t i = 0; i < count; ++i) {
            FD_SET(native(handles[first + i]), &r);
            FD_SET(native(handles[first + i]), &e);
        }
        const int wait = waited ? 0 : timeout_ms;
        timeval tv{wait / 1000, (wait % 1000) * 1000};
        waited = true;
        // Writing: a failed connection shows in the exception set.
        const int n = select(0, write ? nullptr : &r, write ? &r : nullptr, write ? &e : nullptr, &tv);
        if (n == SOCKET_ERROR) return -1;
        for (std::size_t i = 0; i < count && n > 0; ++i) {
            const SOCKET s = native(handles[first + i]);
            if (FD_ISSET(s, &r) || (write && FD_ISSET(s, &e))) ready.push_back(handles[first + i]);
        }
    }
    return static_cast<int>(ready.size());
}
}  // namespace

int poll_readable(std::span<const Handle> handles, std::vector<Handle>& ready, int timeout_ms) {
    return select_for(false, handles, ready, timeout_ms);
}

int poll_writable(std::span<const Handle> handles, std::vector<Handle>& ready, int timeout_ms) {
    return select_for(true, handles, ready, timeout_ms);
}

// Opens the path itself, not what a link there points to, and refuses it when
// it is a reparse point (symbolic link, junction) or not a plain file; then
// hands the handle to the C library.
std::FILE* open_regular_file(const char* path, const char* mode) {
    const bool empty = std::strcmp(mode, "w+") == 0;
    const bool append = std::strcmp(mode, "a+") == 0;
    const DWORD disposition = empty || append ? OPEN_ALWAYS : OPEN_EXISTING;
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool plain = GetFileInformationByHandle(h, &info) != 0 &&
                       (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
                       GetFileType(h) == FILE_TYPE_DISK;
    if (!plain ||
        (empty && (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h)))) {
        CloseHandle(h);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | (append ? _O_APPEND : 0));
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, mode);
    if (file == nullptr) _close(fd);
    return file;
}

}  // namespace varlo::os
