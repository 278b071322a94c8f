// qzbps-sim: simulated devices that speak Ovis and QZBP, for tests, demos and
// rehearsing production scripts without hardware.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "frame_log.hpp"
#include "protocol/shared_constants.hpp"
#include "sim_mqtt_server.hpp"
#include "sim_server.hpp"
#include "sim_tesk.hpp"
#include "toolkit/bytes.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/release_version.hpp"
#include "toolkit/time.hpp"

using namespace qzbp;
using namespace qzbp::sim;

namespace {

// Removes colons, dashes and spaces, then decodes the rest as hexadecimal: "02-51-5a-00-00-01" and
// "02515a000001" give the same result. Throws ValueError unless exactly six bytes remain.
std::array<std::uint8_t, 6> parse_mac(std::string text) {
    std::string hex;
    for (const char c : text)
        if (c != ':' && c != '-' && c != ' ') hex += c;
    const Bytes b = hex_parse(hex);
    if (b.size() != 6) throw ValueError("a MAC address has 6 bytes: " + text);
    std::array<std::uint8_t, 6> mac{};
    std::copy(b.begin(), b.end(), mac.begin());
    return mac;
}

}  // namespace

// Runs in fixed stages: bind the options, parse them, answer --version, complete cfg from the
// environment and the text options, open the frame log, fill the hub, then serve it through one
// transport. The exit status is 0 after a normal stop or an interrupt, 1 after an exception and 2
// when the options do not fit together; a parse failure returns CLI11's code.
int main(int argc, char** argv) {
    CLI::App app{
        "qzbps-sim: simulated QZBP devices (Ovis discovery and addressing, QZBP device protocol).\n"
        "Serves UDP multicast (--udp), a serial line (--serial), a new pty (--pty), an MQTT broker (--mqtt) or a "
        "fake cloud platform (--tesk)."};
    // Options whose values can be stored as they are bind directly to fields of cfg. The others
    // (MAC, CSV files, flags in hexadecimal, named faults) go to local strings first and are
    // converted after parsing.
    SimConfig cfg;
    // Defaults belong here, before the options are registered: capture_default_str() records the
    // value a variable holds at that moment for the help text.
    std::string udp_local, group = "224.0.0.127", serial, mac_text = "02:51:5a:00:00:01", frame_log, level = "warn";
    // The help text and the getenv() call both use this variable, so the documented name and the
    // one that is read cannot drift apart.
    std::string password_env = "QZBPS_SIM_PASSWORD";
    int port = 8889, count = 1, baud = 115200;
    bool pty = false;
    double run_ms = 0;

    // The transport options do not exclude each other here. A transport counts as chosen when its
    // string is not empty, its flag is set or, for --tesk, its port is not negative; the number
    // chosen is checked after parsing.
    app.add_option("--udp", udp_local,
                   "Serve UDP multicast on the interface with this IPv4 address (joins --group there)");
    app.add_option("--group", group, "Multicast group")->capture_default_str();
    app.add_option("--port", port, "UDP port")->capture_default_str();
    app.add_option("--serial", serial, "Serve this serial device (raw mode, --baud)");
    app.add_option("--baud", baud, "Baud rate of --serial")->capture_default_str();
    app.add_flag("--pty", pty, "Create a pty, print its slave path on standard output and serve it");
    // MQTT: the devices' side of the topic pair that qzbpcmd uses (it publishes on qzbps_server and
    // subscribes to qzbps_client by default).
    std::string mqtt_url, mqtt_user, mqtt_client_id, mqtt_sub = "qzbps_server", mqtt_pub = "qzbps_client";
    // Being optional, this can tell "no password given" from a value, which decides below whether
    // the environment is consulted.
    std::optional<std::string> mqtt_password;
    const std::string mqtt_password_env = "QZBPS_SIM_MQTT_PASSWORD";
    int mqtt_qos = 0;
    app.add_option("--mqtt", mqtt_url, "Serve through the MQTT broker at HOST:PORT (plain MQTT over TCP)");
    app.add_option("--mqtt-user", mqtt_user, "User name at the broker (default: none, anonymous)");
    app.add_option("--mqtt-password", mqtt_password,
                   "Password at the broker (prefer the environment variable " + mqtt_password_env +
                       ", which is not visible in the process list)");
    app.add_option("--mqtt-client-id", mqtt_client_id, "MQTT client id (default: qzbps-sim- and the first MAC)");
    app.add_option("--mqtt-sub", mqtt_sub, "Topic the devices subscribe to (the clients' publish topic)")
        ->capture_default_str();
    app.add_option("--mqtt-pub", mqtt_pub, "Topic the devices publish on (the clients' subscribe topic)")
        ->capture_default_str();
    app.add_option("--mqtt-qos", mqtt_qos, "Quality of service of the devices' messages")
        ->capture_default_str()
        ->check(CLI::Range(0, 2));
    // The range admits 0 whatever the transport, since a validator sees just its own option. The
    // rule that ties 0 to --tesk is enforced after parsing.
    app.add_option("--count", count,
                   "Number of devices (consecutive MACs from --mac; 0 only with --tesk: an account "
                   "without devices)")
        ->capture_default_str()
        ->check(CLI::Range(0, 65536));
    app.add_option("--mac", mac_text, "MAC address of the first device")->capture_default_str();
    app.add_option("--sn", cfg.sn, "Serial number (with --count > 1 a 4-digit index is appended)")
        ->capture_default_str();
    app.add_option("--netif", cfg.netif,
                   "Interface names of the NETIF_NAME answer, joined by \";\" (any bytes: a "
                   "hostile device's names)")
        ->capture_default_str();
    // Unlike its neighbours this option does not capture its default, so --help does not print the
    // built-in password.
    app.add_option("--password", cfg.password,
                   "Login password of every device (default: the shared factory password; "
                   "prefer the environment variable " +
                       password_env + ", which is not visible in the process list)");
    app.add_option("--server-version", cfg.server_version,
                   "qzbps_server version: >= 1.1.0 current protocol; < 1.1.0 plain mode until \"+++AT\", AUTH without "
                   "keep-alive; <= 0.1.4 also node-by-node flow-graph exchanges")
        ->capture_default_str();
    app.add_option("--mfu", cfg.mfu, "Largest frame the device takes and sends (bytes)")
        ->capture_default_str()
        ->check(CLI::Range(64, 65539));
    app.add_option("--mtu", cfg.mtu, "Largest piece written to the medium (bytes)")
        ->capture_default_str()
        ->check(CLI::Range(16, 65535));
    app.add_option("--root", cfg.root,
                   "Directory of the device file tree (sandbox; created when missing; "
                   "with --count > 1 one sub-directory per device). Without it FILEOPS answers NOTSUP");
    app.add_flag("--open-access", cfg.open_access, "No command needs a login");
    app.add_option("--max-file-size", cfg.max_file_size, "Largest file a FILEOPS write may grow (bytes)")
        ->capture_default_str();
    app.add_option("--max-upload", cfg.max_upload, "Largest firmware, package or key upload (bytes)")
        ->capture_default_str();
    app.add_option("--event-delay-ms", cfg.event_delay_ms, "Delay from a WAIT_ACK answer to its event")
        ->capture_default_str();
    app.add_option("--app-log-period-ms", cfg.app_log_period_ms, "Application-log event period while enabled")
        ->capture_default_str();
    // diagnostics tables and application log
    std::string stack_csv_file, heap_csv_file, cpuload_csv_file, app_log_flags_hex;
    // ExistingFile rejects a wrong path while parsing, with a message that names the option; the
    // contents are read later by file_text.
    app.add_option("--stack-csv", stack_csv_file,
                   "Answer STACK with this file's CSV text (rows of priority, name, total, "
                   "max deep, used, free; an empty file: an empty answer)")
        ->check(CLI::ExistingFile);
    app.add_option("--heap-csv", heap_csv_file,
                   "Answer HEAP with this file's CSV text (rows of name, total, max deep, "
                   "used, free)")
        ->check(CLI::ExistingFile);
    app.add_option("--cpuload-csv", cpuload_csv_file,
                   "Answer CPULOAD with this file's CSV text (rows of priority, name, "
                   "run time in ms, usage rate)")
        ->check(CLI::ExistingFile);
    // Kept as text because it is to be read in base 16. An empty string means the option was not
    // given, and the setting in cfg then stays untouched.
    app.add_option("--app-log-flags", app_log_flags_hex,
                   "Application-log collector on from the start for every peer, "
                   "with these tag flags (hexadecimal)");
    app.add_option("--listing-extra", cfg.listing_extra,
                   "Test: lines (type|size|name, each ending in a line feed) "
                   "added to every directory listing, such as names that try to leave the reader's directory");
    app.add_flag("--answer-retries-from-cache", cfg.answer_retries_from_cache,
                 "A request identical to the peer's previous one (a retry after a lost answer, same sequence) gets "
                 "the previous answer again without running the command twice (default: every request runs)");
    // A local rather than a field of cfg, because it is a setting of the hub that all devices
    // share and is handed over once the hub exists.
    bool answer_every_query = false;
    app.add_flag("--answer-every-query", answer_every_query,
                 "Every device answers every Ovis query heard, in an order that changes from query to query, as real "
                 "devices do (default: a peer's queries are answered at most 4 times a second, one per datagram)");
    // The keys have to match the IsMember list of --report-form: that check lets a name through
    // and at() looks it up later. A name added to the list alone would pass parsing and then throw
    // std::out_of_range.
    const std::map<std::string, ReportForm> report_forms{{"service", ReportForm::Service},
                                                         {"empty", ReportForm::Empty},
                                                         {"mac-only", ReportForm::MacOnly},
                                                         {"bad-json", ReportForm::BadJson},
                                                         {"short-mac", ReportForm::ShortMac}};
    std::string report_form = "service";
    app.add_option("--report-form", report_form,
                   "Answer to an Ovis query: service (report with the system information), empty (report without it: "
                   "the client asks SYSINFO), mac-only (the 72-byte MAC record, code 1); faults: bad-json (a report "
                   "whose information is not JSON), short-mac (a MAC record of 40 bytes)")
        ->check(CLI::IsMember({"service", "empty", "mac-only", "bad-json", "short-mac"}))
        ->capture_default_str();
    app.add_flag(
        "--server-info-text", cfg.server_info_text,
        "System information carries \"qzbps_server\" as the version text alone, not as a record with mfu and mtu");
    app.add_option("--upload-dir", cfg.upload_dir,
                   "Write every finished upload to files in this directory: {mac}-FIRMWARE as received, "
                   "{mac}-FIRMWARE.image as installed (AES layers removed), {mac}-FIRMWARE_KEY, {mac}-CHIP_KEY, ...");
    app.add_flag("--twice-aes", cfg.twice_aes,
                 "Encrypted firmware images carry an inner AES layer under the serial-number key, removed after "
                 "the firmware key's layer");
    // As with the report forms, a new fault name must be added both here and in the IsMember list
    // of --json-answer-fault.
    const std::map<std::string, JsonAnswerFault> json_faults{
        {"none", JsonAnswerFault::None}, {"garbage", JsonAnswerFault::Garbage}, {"empty", JsonAnswerFault::Empty}};
    std::string json_fault = "none";
    app.add_option(
           "--json-answer-fault", json_fault,
           "Fault: every JSON answer (configuration, status, information) is cut-off text (garbage) or empty text")
        ->check(CLI::IsMember({"none", "garbage", "empty"}))
        ->capture_default_str();
    // Answer forms that clients must take and the device does not use by default.
    app.add_option("--write-take", cfg.forms.write_take,
                   "A FILEOPS write keeps at most N bytes of its segment and answers N (the client sends the rest "
                   "again; 0: the whole segment)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--upload-rewind-every", cfg.forms.upload_rewind_every,
                   "Every k-th new firmware, package or key segment is dropped with the one before it and the answer "
                   "asks for that earlier offset again, once per offset (0 off)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--upload-resume", cfg.forms.upload_resume,
                 "An upload restarted with the same image (command, size, id, first segment) goes on where the "
                 "unfinished one stopped: the first answer asks for that later offset");
    app.add_flag("--direct-diag", cfg.forms.direct_diag,
                 "TEST and CPULOAD answer at once with status 0 and their data instead of WAIT_ACK and an event");
    app.add_option("--save-uploads", cfg.forms.save_uploads,
                   "Directory where every completed firmware, package or key upload is also written as "
                   "<mac>_<COMMAND>.bin, to compare with what was sent")
        ->check(CLI::ExistingDirectory);
    app.add_option("--drop-first", cfg.faults.drop_first, "Fault: never send the first N answers")
        ->capture_default_str();
    app.add_option("--drop-every", cfg.faults.drop_every, "Fault: never send every k-th answer (0 off)")
        ->capture_default_str();
    app.add_option("--delay-ms", cfg.faults.delay_ms, "Fault: send every answer this much later")
        ->capture_default_str();
    app.add_option("--corrupt-every", cfg.faults.corrupt_every, "Fault: break the trailer of every k-th answer (0 off)")
        ->capture_default_str();
    app.add_option("--stale-every", cfg.faults.stale_every,
                   "Fault: every k-th answer carries the request's own sequence (0 off)")
        ->capture_default_str();
    app.add_flag("--interleave-events", cfg.faults.interleave_events,
                 "Fault: send an unrelated event before every answer");
    // Flow-graph engine answers.
    const std::map<std::string, JsonPieceFault> piece_faults{{"none", JsonPieceFault::None},
                                                             {"reorder", JsonPieceFault::Reorder},
                                                             {"gap", JsonPieceFault::Gap},
                                                             {"stall", JsonPieceFault::Stall},
                                                             {"huge-total", JsonPieceFault::HugeTotal}};
    // The starting value must itself be a key of piece_faults, because it is looked up even when
    // the option is not given.
    std::string piece_fault = "none";
    app.add_option("--json-piece-max", cfg.flow.piece_max,
                   "JSON bytes per event piece of flow-graph answers (0: mfu - 40, also the upper bound)")
        ->capture_default_str();
    // The upper limit, 8 << 20, is 8388608 bytes (8 MiB).
    app.add_option("--flow-info-pad", cfg.flow.info_pad,
                   "Pad the flow engine's system and run information to at least this many bytes (many pieces)")
        ->capture_default_str()
        ->check(CLI::Range(0, 8 << 20));
    app.add_option("--json-piece-fault", piece_fault,
                   "Fault in the event pieces of flow-graph answers: none, reorder (second piece first), gap (second "
                   "piece never sent), stall (last piece never sent), huge-total (pieces announce nearly 4 GiB)")
        ->check(CLI::IsMember({"none", "reorder", "gap", "stall", "huge-total"}))
        ->capture_default_str();
    app.add_option("--frame-log", frame_log,
                   "Append one JSON line per frame received and sent to this file (\"-\": standard output)");
    app.add_option("--run-ms", run_ms, "Stop after this many milliseconds (0: until Ctrl-C)")->capture_default_str();
    app.add_option("--level", level, "Console level: debug, info, warn, error")->capture_default_str();

    // the fake cloud platform
    int tesk_port = -1;
    SimTeskConfig tesk;
    // There is no option for the account password, so the environment is its one source and --tesk
    // refuses to start without it.
    const std::string tesk_password_env = "QZBPS_SIM_TESK_PASSWORD";
    // The variable starts at -1, which the range keeps users from entering, so a value of 0 or
    // more proves that the option was given. Zero cannot serve as "not given" because it asks for
    // any free port.
    app.add_option(
           "--tesk", tesk_port,
           "Serve a fake cloud platform for the devices over HTTP on 127.0.0.1 at this port (0: any free port); "
           "its base URL is printed on standard output. The account password comes from the environment "
           "variable " +
               tesk_password_env)
        ->check(CLI::Range(0, 65535));
    app.add_option("--tesk-user", tesk.user, "Cloud platform account name")->capture_default_str();
    app.add_option("--tesk-fn", tesk.fn, "Function block that carries the device server")->capture_default_str();
    app.add_option("--tesk-result-false-every", tesk.result_false_every,
                   "Fault: every k-th synchronous message answers \"result\" false (0 off)")
        ->capture_default_str();
    app.add_option("--tesk-slow-ms", tesk.slow_ms, "Fault: every synchronous message answers this much later")
        ->capture_default_str();
    app.add_option("--tesk-500-every", tesk.status_500_every,
                   "Fault: every k-th platform request answers status 500 (0 off)")
        ->capture_default_str();

    bool show_version = false;
    app.add_flag("-v,--version", show_version, "Print the version (the release of qzbpcmd it ships with) and exit");

    // CLI11 throws for --help as well as for errors, so both leave through app.exit(), with status
    // 0 for help. Nothing has been opened or started at this point.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    // Answered before the checks below, so --version works without a transport.
    if (show_version) {  // as qzbpcmd prints it: the version and an empty line
        std::printf("%s\n\n", std::string(QZBP_RELEASE_VERSION).c_str());
        return 0;
    }
    try {
        // Installed before any transport is opened, so that Ctrl-C during start-up goes through
        // the same handling as later.
        install_interrupt_handler();
        print_set_level(level);
        // An explicit --password wins over the environment, which in turn wins over the default.
        // count() is needed because the string alone does not show whether it came from the
        // command line or is still the default.
        if (const char* pw = std::getenv(password_env.c_str()); pw && app.count("--password") == 0) cfg.password = pw;
        cfg.mac = parse_mac(mac_text);
        // Keeps two cases apart: no option gives nullopt, while an empty file gives an empty
        // string, which for --stack-csv means an empty answer. Streaming an empty file sets the
        // fail bit on `text`, but str() still returns the empty string. Binary mode keeps line
        // endings as they are in the file.
        const auto file_text = [](const std::string& path) -> std::optional<std::string> {
            if (path.empty()) return std::nullopt;
            std::ifstream in(path, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            return text.str();
        };
        cfg.stack_csv = file_text(stack_csv_file);
        cfg.heap_csv = file_text(heap_csv_file);
        cfg.cpuload_csv = file_text(cpuload_csv_file);
        // Base 16 accepts the digits with or without 0x, so "1f" and "0x1f" both give 31. Text
        // that does not start with a hexadecimal number makes stoul throw, which ends the program
        // with status 1.
        if (!app_log_flags_hex.empty())
            cfg.app_log_flags = static_cast<std::uint32_t>(std::stoul(app_log_flags_hex, nullptr, 16));
        // IsMember has already limited these three names to known ones, so at() finds them as long
        // as lists and maps agree.
        cfg.report_form = report_forms.at(report_form);
        cfg.faults.json_answer = json_faults.at(json_fault);
        cfg.flow.piece_fault = piece_faults.at(piece_fault);
        // Declared ahead of the hub and the servers on purpose: locals are destroyed in reverse
        // order, so the log outlives the objects that may still write through the plain pointer in
        // cfg.log. Moving it below them, or into the if block, would leave that pointer dangling.
        std::unique_ptr<FrameLog> log;
        if (!frame_log.empty()) {
            log = std::make_unique<FrameLog>(frame_log);
            cfg.log = log.get();
        }
        // Adds one for each transport chosen: --pty together with --mqtt gives 2, no transport
        // gives 0, and both are refused. The selection further down relies on the sum being
        // exactly 1.
        const int transports = (udp_local.empty() ? 0 : 1) + (serial.empty() ? 0 : 1) + (pty ? 1 : 0) +
                               (mqtt_url.empty() ? 0 : 1) + (tesk_port >= 0 ? 1 : 0);
        if (transports != 1) {
            std::cerr << "qzbps-sim: give exactly one of --udp, --serial, --pty, --mqtt and --tesk (see --help)\n";
            return 2;
        }
        // The range check on --count let 0 through; here it is refused for the transports that
        // would have no device to serve.
        if (count == 0 && tesk_port < 0) {
            std::cerr << "qzbps-sim: --count 0 is only for --tesk (a cloud account without devices)\n";
            return 2;
        }
        // The hub must outlive the server or platform that works on it, so it is declared before
        // both.
        SimOvisHub hub;
        // The devices are set up from cfg here, so the password, CSV texts, faults and log pointer
        // have to be in place already. With a count of 0 the call is skipped and the hub stays
        // empty.
        if (count > 0) sim_hub_populate(hub, cfg, count);
        hub.set_answer_every_query(answer_every_query);
        if (tesk_port >= 0) {
            // A variable that is set but empty is refused like a missing one.
            const char* tpw = std::getenv(tesk_password_env.c_str());
            if (!tpw || !*tpw) {
                std::cerr << "qzbps-sim: --tesk needs the account password in " << tesk_password_env << "\n";
                return 2;
            }
            tesk.password = tpw;
            tesk.port = tesk_port;
            SimTeskPlatform platform(hub, tesk);
            // Has to precede base_url(): with port 0 the system picks the port, so the number to
            // print is not known until the platform has started.
            platform.start();
            std::printf("%s\n", platform.base_url().c_str());
            // Standard output is fully buffered when it goes to a pipe. Without the flush, a
            // script waiting for the URL would see nothing while the platform serves.
            std::fflush(stdout);
            std::fprintf(stderr, "qzbps-sim: %d device(s) behind the cloud platform %s, ready\n", count,
                         platform.base_url().c_str());
            // An end of 0 stands for "no limit". With --run-ms 2000 the loop stops once the clock
            // passes start + 2000 ms; as it looks every 50 ms, the stop can come about that much
            // late.
            const double end = run_ms > 0 ? time_now_ms() + run_ms : 0;
            while (!interrupt_requested() && (end == 0 || time_now_ms() < end)) sleep_ms(50);
            platform.stop();
            print_done();
            return 0;
        }
        // Held through the base class so that the ready message and run() below serve every
        // remaining transport alike.
        std::unique_ptr<SimServer> server;
        if (!udp_local.empty()) {
            server = std::make_unique<SimUdpServer>(hub, udp_local, group, port, cfg.mtu);
        } else if (!mqtt_url.empty()) {
            // The environment fills in just when no password came from the command line. The value
            // is used further down only if a user name was given too.
            if (const char* pw = std::getenv(mqtt_password_env.c_str()); pw && !mqtt_password) mqtt_password = pw;
            // MQTT brokers drop an existing connection when another client connects with the same
            // id. Deriving the id from the first MAC keeps simulators on one broker apart as long
            // as their --mac values differ.
            if (mqtt_client_id.empty())
                mqtt_client_id = "qzbps-sim-" + hex_str(ByteView(cfg.mac.data(), cfg.mac.size()));
            MqttParams params = mqtt_params_from(
                mqtt_conn_params_gen(mqtt_url, std::nullopt, mqtt_client_id, mqtt_sub, mqtt_pub, mqtt_qos));
            // taken as given: a password may hold colons here
            if (!mqtt_user.empty()) {
                // Without a user name this is skipped and a password from either source goes
                // unused: the connection is then anonymous.
                params.user = mqtt_user;
                params.password = mqtt_password;
            }
            server = std::make_unique<SimMqttServer>(hub, params, cfg.mtu);
        } else {
            // The earlier checks leave just --serial or --pty here, and an empty device name asks
            // the server for a new pty. The pointer keeps its concrete type so that pty_path() can
            // be called before ownership moves to `server`; after the move `s` is null.
            auto s = std::make_unique<SimSerialServer>(hub, pty ? std::string() : serial, baud, cfg.mtu);
            if (pty) {
                // The path is printed and flushed before run() blocks, because whoever started the
                // program needs it to open the other end.
                std::printf("%s\n", s->pty_path().c_str());
                std::fflush(stdout);
            }
            server = std::move(s);
        }
        // Goes to standard error, so a script that reads the pty path from standard output does
        // not have to filter it out.
        std::fprintf(stderr, "qzbps-sim: %d device(s), server %s, ready\n", count, cfg.server_version.c_str());
        // Blocks until the time is up or the run is interrupted; 0 means no time limit.
        server->run(run_ms);
        print_done();
        return 0;
    } catch (const Interrupted&) {
        // Ctrl-C is the usual way to end a run, so it returns 0 and prints no error. This handler
        // must stay ahead of the general one, which would otherwise catch the interrupt if it is a
        // std::exception.
        print_done();
        return 0;
    } catch (const std::exception& e) {
        // Start-up failures such as a malformed MAC address or a frame log that cannot be opened
        // arrive here as well as errors while serving.
        std::cerr << "qzbps-sim: " << e.what() << "\n";
        print_done();
        return 1;
    }
}
