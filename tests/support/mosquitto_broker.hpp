#pragma once
// A real mosquitto broker for tests and benchmarks: started on 127.0.0.1 at
// a free port with a configuration of its own in a temporary directory
// (anonymous access, or a password file made by mosquitto_passwd), waited
// for until it listens, and stopped with its directory when the object goes.
// Nothing runs as a system service and nothing is left behind.
//
//   MosquittoBroker broker;                          // anonymous
//   MosquittoBroker locked({"alice", "s3cret"});     // one user, no anonymous access
//   if (!broker.ok()) FAIL() << broker.error();
//   broker.url()  // "127.0.0.1:PORT"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "free_port.hpp"

namespace qzbp::testing {

struct BrokerUser {
    std::string name;
    std::string password;
};

class MosquittoBroker {
public:
    explicit MosquittoBroker(std::optional<BrokerUser> user = std::nullopt) {
        namespace fs = std::filesystem;
        const std::string broker = find_program("mosquitto");
        if (broker.empty()) {
            error_ = "mosquitto is not installed (scripts/bootstrap installs it)";
            return;
        }
        std::string tmpl = (fs::temp_directory_path() / "qzbp-mosquitto-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            error_ = "mkdtemp failed";
            return;
        }
        dir_ = tmpl;
        std::string auth = "allow_anonymous true\n";
        if (user) {
            const std::string passwd = find_program("mosquitto_passwd");
            const std::string file = (dir_ / "passwd").string();
            const std::string cmd =
                "'" + passwd + "' -c -b '" + file + "' '" + user->name + "' '" + user->password + "' >/dev/null 2>&1";
            if (passwd.empty() || std::system(cmd.c_str()) != 0) {
                error_ = "mosquitto_passwd failed";
                return;
            }
            auth = "allow_anonymous false\npassword_file " + file + "\n";
        }
        // A port that was free a moment ago may be taken by the time the
        // broker binds it: then another one is tried.
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
            port_ = free_port();
            const fs::path conf = dir_ / "mosquitto.conf";
            std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\n"
                                << auth << "persistence false\n"
                                << "user " << user_name() << "\n"
                                << "log_dest stderr\n";
            start(broker, conf.string());
        }
        if (pid_ < 0 && error_.empty()) error_ = "mosquitto did not start; see " + (dir_ / "broker.log").string();
    }

    ~MosquittoBroker() {
        stop();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    bool ok() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    std::string url() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& dir() const { return dir_; }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    static int free_port() { return free_tcp_port(); }

private:
    static std::string find_program(const std::string& name) {
        std::vector<std::string> dirs;
        if (const char* path = std::getenv("PATH")) {
            std::string p = path;
            for (std::size_t start = 0; start <= p.size();) {
                const auto end = std::min(p.find(':', start), p.size());
                if (end > start) dirs.push_back(p.substr(start, end - start));
                start = end + 1;
            }
        }
        for (const char* d : {"/usr/sbin", "/usr/local/sbin", "/usr/bin"}) dirs.emplace_back(d);
        for (const auto& d : dirs) {
            const std::string candidate = d + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return {};
    }

    static std::string user_name() {
        const passwd* pw = ::getpwuid(::geteuid());
        return pw ? pw->pw_name : "root";
    }

    static bool listening(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return ok;
    }

    void start(const std::string& broker, const std::string& conf) {
        const std::string log = (dir_ / "broker.log").string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (FILE* f = std::freopen(log.c_str(), "a", stderr)) (void)f;
            ::execl(broker.c_str(), broker.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid < 0) return;
        for (int i = 0; i < 100; ++i) {                           // up to 5 s
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return;  // it gave up (port taken?)
            if (listening(port_)) {
                pid_ = pid;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }

    std::filesystem::path dir_;
    std::string error_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace qzbp::testing
