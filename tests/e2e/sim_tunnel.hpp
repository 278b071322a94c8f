#pragma once
// A qzbps-sim process and the Ovis tunnel to its first device: over UDP
// multicast from host A (10.77.0.1) of scripts/netns-run to the simulator on
// host B (10.77.0.2), or over any other medium stream the caller opens.
// Shared by the client's end-to-end tests and its benchmarks.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovis/iostream_ovis.hpp"
#include "ovis/ovis_client.hpp"
#include "transport/udp_iostream.hpp"

namespace qzbp::e2e {

// Set only inside scripts/netns-run: never touch real interfaces without it.
inline bool netns_available() { return std::getenv("QZBP_NETNS_SELF") && std::getenv("QZBP_NETNS_PEER"); }

inline const char* env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

class SimTunnel {
public:
    // Starts `sim_path` serving UDP on host B with `options` and waits up to
    // 12 s for its device to report; ok() tells whether it did.
    SimTunnel(const std::string& sim_path, const std::vector<std::string>& options, std::size_t ovis_mfu)
        : SimTunnel(
              udp_argv(sim_path, options),
              [] {
                  return std::make_unique<UdpIostream>("224.0.0.127", 8889, 100, env_or("QZBP_LOCAL_ADDR", "10.77.0.1"),
                                                       0);
              },
              ovis_mfu) {}

    // Runs `argv` (a program found on PATH or by its path), opens the medium
    // with `open_medium` and waits up to 12 s for a device to report on it.
    template <typename Open>
    SimTunnel(std::vector<std::string> argv, Open open_medium, std::size_t ovis_mfu) {
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> cargv;
            for (auto& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            execvp(cargv[0], cargv.data());
            _exit(127);
        }
        medium_ = open_medium();
        ovis_ = std::make_unique<OvisClient>(*medium_, 1024, ovis_mfu);
        for (int i = 0; i < 40 && !device_; ++i) device_ = ovis_->query(300);
        if (device_) tunnel_ = std::make_unique<IostreamOvis>(*ovis_, device_);
    }
    ~SimTunnel() {
        tunnel_.reset();
        ovis_.reset();
        medium_.reset();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    SimTunnel(const SimTunnel&) = delete;
    SimTunnel& operator=(const SimTunnel&) = delete;

    bool ok() const { return tunnel_ != nullptr; }
    IostreamOvis& stream() {
        if (!tunnel_) throw std::runtime_error("the simulated device did not report: no tunnel to it");
        return *tunnel_;
    }
    Iostream& medium() { return *medium_; }

private:
    static std::vector<std::string> udp_argv(const std::string& sim_path, const std::vector<std::string>& options) {
        std::vector<std::string> argv{"ip",
                                      "netns",
                                      "exec",
                                      env_or("QZBP_NETNS_PEER", ""),
                                      sim_path,
                                      "--udp",
                                      env_or("QZBP_PEER_ADDR", "10.77.0.2")};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }

    pid_t pid_ = -1;
    std::unique_ptr<Iostream> medium_;
    std::unique_ptr<OvisClient> ovis_;
    std::shared_ptr<OvisDevice> device_;
    std::unique_ptr<IostreamOvis> tunnel_;
};

}  // namespace qzbp::e2e
