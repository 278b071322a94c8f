// varlo-conv-sim: plays one or more CAN-to-Ethernet converters for Varlo_TCP.
//
//   varlo-conv-sim --listen 127.0.0.1:4001 [--converters K] [--echo] [--split]
//                  [--generate N [--rate R]] [--duration S]
//   varlo-conv-sim --connect 127.0.0.1:5001 [--converters K] ...
//
// --listen: K converters listen on PORT, PORT+1, ...; the library connects (client mode).
// --connect: K converters connect to the library's server (server mode).
// --generate N: each converter sends N wire frames to every peer as it connects,
// at R frames per second (0 or absent: as fast as possible). --echo sends every
// received chunk back; --split cuts each send at random byte boundaries.
// Once a second it prints the frames received so far; it ends after --duration
// seconds (default: never) or on Ctrl-C.
#include "converter.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> interrupted{false};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "varlo-conv-sim: %s\n"
                 "usage: varlo-conv-sim (--listen IP:PORT | --connect IP:PORT) [--converters K]\n"
                 "                      [--echo] [--split] [--seed S] [--generate N] [--rate R]\n"
                 "                      [--duration SECONDS]\n",
                 why);
    std::exit(2);
}

bool split_address(const std::string& text, std::string& ip, std::uint16_t& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    ip = text.substr(0, colon);
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

double number(const char* option, const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || value < 0) usage((std::string("bad value for ") + option).c_str());
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    std::string role, address;
    std::size_t converters = 1;
    varlo::sim::ConverterOptions options;
    options.keep_received = false;
    std::uint64_t generate = 0;
    double rate = 0, duration = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--listen" || arg == "--connect") {
            role = arg;
            address = value();
        } else if (arg == "--converters") {
            converters = static_cast<std::size_t>(number("--converters", value()));
        } else if (arg == "--echo") {
            options.echo = true;
        } else if (arg == "--split") {
            options.split = true;
        } else if (arg == "--seed") {
            options.seed = static_cast<std::uint32_t>(number("--seed", value()));
        } else if (arg == "--generate") {
            generate = static_cast<std::uint64_t>(number("--generate", value()));
        } else if (arg == "--rate") {
            rate = number("--rate", value());
        } else if (arg == "--duration") {
            duration = number("--duration", value());
        } else if (arg == "-h" || arg == "--help") {
            usage("plays CAN-to-Ethernet converters");
        } else {
            usage(("unknown option " + arg).c_str());
        }
    }
    std::string ip;
    std::uint16_t port = 0;
    if (role.empty()) usage("--listen or --connect is required");
    if (!split_address(address, ip, port)) usage(("bad address " + address).c_str());
    if (converters == 0) usage("--converters must be at least 1");

    std::signal(SIGINT, [](int) { interrupted = true; });
    std::signal(SIGTERM, [](int) { interrupted = true; });

    std::vector<std::unique_ptr<varlo::sim::Converter>> sims;
    for (std::size_t k = 0; k < converters; ++k) {
        options.seed += static_cast<std::uint32_t>(k);
        auto sim = std::make_unique<varlo::sim::Converter>(options);
        const auto p = static_cast<std::uint16_t>(port + k);
        const bool ok = role == "--listen" ? sim->Listen(ip, p) : sim->Connect(ip, p);
        if (!ok) {
            std::fprintf(stderr, "varlo-conv-sim: cannot %s %s:%u\n", role == "--listen" ? "listen on" : "connect to",
                         ip.c_str(), static_cast<unsigned>(p));
            return 1;
        }
        std::printf("converter %zu %s %s:%u\n", k, role == "--listen" ? "listening on" : "connected to", ip.c_str(),
                    static_cast<unsigned>(p));
        sims.push_back(std::move(sim));
    }
    std::fflush(stdout);

    // One generator per converter: it feeds each peer once, as the peer appears.
    std::vector<std::thread> generators;
    if (generate > 0) {
        for (auto& sim : sims) {
            generators.emplace_back([&sim, generate, rate] {
                std::size_t fed = 0;
                while (!interrupted) {
                    if (!sim->WaitPeers(fed + 1, 100)) continue;
                    if (sim->Generate(fed, generate, rate))
                        std::printf("sent %llu frames\n", static_cast<unsigned long long>(generate));
                    std::fflush(stdout);
                    ++fed;
                }
            });
        }
    }

    std::uint64_t last = 0;
    for (double waited = 0; !interrupted && (duration <= 0 || waited < duration); waited += 1.0) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::uint64_t total = 0;
        for (auto& sim : sims) total += sim->ReceivedCount();
        if (total != last) {
            std::printf("received %llu frames (%llu bytes)\n", static_cast<unsigned long long>(total / 13),
                        static_cast<unsigned long long>(total));
            std::fflush(stdout);
            last = total;
        }
    }
    interrupted = true;
    for (auto& g : generators) g.join();
    return 0;
}
