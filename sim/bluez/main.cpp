// qzbps-bluez: a fake BlueZ with simulated devices behind BLE modules, on a
// private D-Bus named by DBUS_SYSTEM_BUS_ADDRESS (tests and demos).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bluez/fake_bluez.hpp"
#include "toolkit/bytes.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"

using namespace qzbp;
using namespace qzbp::sim;

// Options write straight into cfg, except those that need conversion: the module texts and the MAC
// stay strings until parsing has succeeded. The second try block converts them, builds the fake
// and serves. The exit status is 0 after a normal stop or an interrupt, 1 after an exception, and
// CLI11's own code when parsing ends the program.
int main(int argc, char** argv) {
    CLI::App app{
        "qzbps-bluez: a fake BlueZ (org.bluez) on the private D-Bus that DBUS_SYSTEM_BUS_ADDRESS names,\n"
        "with one adapter and advertising BLE modules, each bridged to a simulated QZBP device."};
    FakeBluezConfig cfg;
    std::vector<std::string> modules;
    std::string mac_text = "02:51:5a:00:10:01", level = "warn";
    double run_ms = 0;
    app.add_option("--module", modules,
                   "A module: ADDRESS[,name=NAME][,mfg=CCCC:HEX][,ccc0][,refuse][,nochar][,nodevice][,vanish=N]"
                   "[,garbage=K] (no name: advertises without one; ccc0: descriptor 2902 reads 0; refuse: Connect "
                   "fails; nochar: no ffd1 characteristic; nodevice: nothing answers behind it; vanish: the link drops "
                   "after N writes; garbage: every k-th piece of output is preceded by a notification of random bytes)")
        ->required();
    app.add_option("--chunk", cfg.chunk, "Notification size in bytes")
        ->capture_default_str()
        ->check(CLI::Range(1, 1 << 20));
    app.add_option("--mtu", cfg.mtu, "MTU the characteristics report")
        ->capture_default_str()
        ->check(CLI::Range(23, 65535));
    app.add_option("--max-write", cfg.max_write, "Longest value WriteValue takes (0: any)")->capture_default_str();
    app.add_option("--write-delay-ms", cfg.write_delay_ms, "Every WriteValue takes this long")->capture_default_str();
    app.add_option("--adv-interval-ms", cfg.adv_interval_ms, "Advertisement cadence while discovering")
        ->capture_default_str();
    app.add_option("--mac", mac_text, "MAC of the first simulated device (counted up per module)")
        ->capture_default_str();
    app.add_option("--sn", cfg.device.sn, "Serial number (an index is appended with several modules)")
        ->capture_default_str();
    app.add_option("--root", cfg.device.root, "Directory of the devices' file trees (one sub-directory per module)");
    app.add_flag("--open-access", cfg.device.open_access, "No command needs a login");
    app.add_option("--run-ms", run_ms, "Stop after this many milliseconds (0: until Ctrl-C)")->capture_default_str();
    app.add_option("--level", level, "Console level: debug, info, warn, error")->capture_default_str();
    // Parsing has its own handler because CLI11 also reports --help by throwing a ParseError;
    // app.exit() prints the matching text and returns 0 for help, nonzero for a real error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    try {
        install_interrupt_handler();
        print_set_level(level);
        // The template is shared by the modules, so this one password applies to them all. A
        // variable that is set but empty still replaces the default.
        if (const char* pw = std::getenv("QZBPS_SIM_PASSWORD")) cfg.device.password = pw;
        std::string hex;
        // Separators are dropped before decoding, so 02:51:5a:00:10:01, 02-51-5a-00-10-01 and
        // 02515a001001 all give the same six bytes.
        for (const char c : mac_text)
            if (c != ':' && c != '-' && c != ' ') hex += c;
        const Bytes mac = hex_parse(hex);
        // This has to come before the copy, which takes its length from the input and does not
        // check the size of the destination.
        if (mac.size() != 6) throw ValueError("a MAC address has 6 bytes: " + mac_text);
        std::copy(mac.begin(), mac.end(), cfg.device.mac.begin());
        for (const auto& m : modules) cfg.modules.push_back(parse_fake_module(m));
        // The constructor takes the configuration by value, so cfg must be complete here; later
        // changes to it would not reach the fake.
        FakeBluez bluez(cfg);
        std::fprintf(stderr, "qzbps-bluez: %zu module(s), ready\n", cfg.modules.size());
        bluez.run(run_ms);
        print_done();
        return 0;
    } catch (const Interrupted&) {
        // An interrupt is a normal way to end a run without a time limit, hence status 0.
        print_done();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "qzbps-bluez: " << e.what() << "\n";
        print_done();
        return 1;
    }
}
