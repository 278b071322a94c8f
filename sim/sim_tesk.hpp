#pragma once
// A fake cloud platform in front of the simulated devices: the REST calls of
// the cloud client over HTTP on 127.0.0.1 only. One tenant account (user and
// password) gets a bearer token; the thing list shows every simulated device
// (its system information under the function block "qzbp", key
// "qzbps_server") plus a thing without a device server, an offline device
// and two devices whose information has a malformed or no "mac".
//
// A synchronous message hands its base64 bytes to the device and answers
// with what the device sends back at once; events and application-log
// records the device sends are stored per function block (".qzbp_event",
// ".qzbp_log") and listed newest first by a data query.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_ovis.hpp"

namespace qzbp::sim {

struct SimTeskConfig {
    std::string user = "tesk";
    std::string password;     // required (the simulator takes it from the environment)
    int port = 0;             // 0: any free port (see SimTeskPlatform::port())
    std::string fn = "qzbp";  // function block of the device server
    // faults
    long result_false_every = 0;  // every k-th message: "result" false, nothing reaches the device
    double slow_ms = 0;           // every message answers this much later
    long status_500_every = 0;    // every k-th request (any call): status 500
};

class SimTeskPlatform {
public:
    static constexpr std::size_t STORED_MAX = 1000;  // entries kept per device and event name

    SimTeskPlatform(SimOvisHub& hub, SimTeskConfig cfg);
    ~SimTeskPlatform();
    SimTeskPlatform(const SimTeskPlatform&) = delete;
    SimTeskPlatform& operator=(const SimTeskPlatform&) = delete;

    // Starts serving in background threads (HTTP and the devices' periodic
    // work); port() is valid afterwards.
    void start();
    void stop();
    // start(), then waits until `run_ms` passed (0: until Ctrl-C), then stop().
    void run(double run_ms = 0);
    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Test hooks.
    std::string last_message_body() const;
    long messages() const;
    // Stored entries handed out by data queries so far.
    long entries_served() const;
    // Stores an entry for device `index` as if it had sent it `age_ms` ago.
    void store(std::size_t index, const std::string& group, const Bytes& bytes, double age_ms = 0);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace qzbp::sim
