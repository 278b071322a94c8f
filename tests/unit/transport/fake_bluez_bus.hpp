#pragma once
// A private D-Bus (dbus-daemon with a generated configuration in a temporary
// directory) with qzbps-bluez owning org.bluez on it. The process's
// DBUS_SYSTEM_BUS_ADDRESS points at that bus while the object lives, so
// every BluezCentral made meanwhile talks to the fake and never to the
// machine's bus. Everything started is stopped on destruction.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qzbp::testing {

class FakeBluezBus {
public:
    // `options`: qzbps-bluez's options (--module ... and the rest).
    FakeBluezBus(const std::string& bluez_path, const std::vector<std::string>& options) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qzbp-ble-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return;
        dir_ = tmpl;
        const std::string socket = (dir_ / "bus").string();
        std::ofstream(dir_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path="
            << socket
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
        bus_pid_ = spawn({"dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()}, -1);
        for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) ::usleep(10000);
        if (!std::filesystem::exists(socket)) return;
        address_ = "unix:path=" + socket;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::vector<std::string> argv{bluez_path};
        argv.insert(argv.end(), options.begin(), options.end());
        bluez_pid_ = spawn(argv, fds[1]);
        ::close(fds[1]);
        // "ready" on its standard error once it owns org.bluez
        std::string seen;
        char buf[256];
        for (int i = 0; i < 100 && seen.find("ready") == std::string::npos; ++i) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const auto n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        ok_ = seen.find("ready") != std::string::npos;
        output_ = seen;
    }
    ~FakeBluezBus() {
        stop_bluez();
        if (bus_pid_ > 0) {
            ::kill(bus_pid_, SIGTERM);
            ::waitpid(bus_pid_, nullptr, 0);
        }
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    FakeBluezBus(const FakeBluezBus&) = delete;
    FakeBluezBus& operator=(const FakeBluezBus&) = delete;

    bool ok() const { return ok_; }
    const std::string& output() const { return output_; }
    const std::string& address() const { return address_; }
    // The fake disappears from the bus (the bus stays).
    void stop_bluez() {
        if (bluez_pid_ > 0) {
            ::kill(bluez_pid_, SIGTERM);
            ::waitpid(bluez_pid_, nullptr, 0);
            bluez_pid_ = -1;
        }
    }

private:
    static pid_t spawn(std::vector<std::string> argv, int err_fd) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 1);
            if (err_fd >= 0) ::dup2(err_fd, 2);
            else if (null >= 0) ::dup2(null, 2);  // the daemon's notes on fd limits and such
            std::vector<char*> cargv;
            for (auto& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            ::execvp(cargv[0], cargv.data());
            ::_exit(127);
        }
        return pid;
    }

    std::filesystem::path dir_;
    std::string address_;
    std::string output_;
    pid_t bus_pid_ = -1;
    pid_t bluez_pid_ = -1;
    bool ok_ = false;
};

}  // namespace qzbp::testing
