/*
 * Runs one scan as a set of timed threads that share a ScanInfoMgr. scan_devices() creates that
 * state, lets the scanners register threads through scan_thread_init() or
 * custom_scan_thread_init(), then polls until they have exited. A thread running
 * scan_thread_entry() opens its interface, queries until the time or the maximum runs out, and
 * passes finds to record(), which writes a file and appends to the shared list under lock_. The
 * list of threads has its own mutex, infos_mu_. Once the threads have ended, blind_reasons(),
 * shortfalls() and list_full() explain the result from what they left behind.
 */
#include "discovery/qzbp_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "discovery/scan_records.hpp"
#include "discovery/scanners.hpp"
#include "discovery/sysinfo_probe.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/failure_guard.hpp"
#include "toolkit/console_text.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"
#include "toolkit/text.hpp"
#include "toolkit/url_mask.hpp"
#include "toolkit/private_file.hpp"
#include "toolkit/time.hpp"
#include "transport/iostream_debug.hpp"
#include "transport/udp_iostream.hpp"

namespace qzbp {

namespace {

constexpr double CHECK_PERIOD_MS = 50;
constexpr double MIN_THREAD_MS = 100;
constexpr double QUERY_MAX_MS = 3000;
constexpr double STOP_MARGIN_MS = 20;

// The directory sits beside the devices file: "out/found.json" gives "out/devices", a bare
// "found.json" gives "./devices", and so does an option that is not a string.
std::filesystem::path per_device_dir(const DataObject& args) {
    const Value& devices = args.attr("devices");
    const std::filesystem::path file = devices.is_str() ? devices.as_str() : std::string();
    return (file.has_parent_path() ? file.parent_path() : std::filesystem::path(".")) / "devices";
}

}  // namespace

std::string ScanInfo::description() const {
    Map m;
    if (itf) m.set("itf", json_parse(itf->describe()));
    else m.set("itf", label);
    m.set("timeout_ms", static_cast<std::int64_t>(timeout_ms));
    return json_dumps(Value(std::move(m)));
}

void ScanInfo::failed(std::string why) {
    std::lock_guard lock(failure_mu_);
    failure_ = std::move(why);
}

std::optional<std::string> ScanInfo::failure() const {
    std::lock_guard lock(failure_mu_);
    return failure_;
}

std::string ScanInfo::where() const { return itf ? itf->repr() : label; }

// Returning a copy lets callers walk the threads without holding the mutex while new ones may
// still be registered. The ScanInfo objects are shared, so their counters are read live.
std::vector<std::shared_ptr<ScanInfo>> ScanInfoMgr::infos_snapshot() const {
    std::lock_guard lock(infos_mu_);
    return infos_;
}

// The constructor is private, so std::make_shared cannot reach it. The manager has to be owned by
// a shared_ptr, because starting a thread calls shared_from_this().
std::shared_ptr<QzbpManager> QzbpManager::create(const DataObject& args, ScanSystem system) {
    return std::shared_ptr<QzbpManager>(new QzbpManager(args, std::move(system)));
}

QzbpManager::QzbpManager(const DataObject& args, ScanSystem system)
    : args_(args.copy()), system_(std::move(system)), tmp_path_(per_device_dir(args)) {
    if (!args_.get_bool("append", false)) empty_per_device_dir();
}

void QzbpManager::empty_per_device_dir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(tmp_path_, ec))) return;
    // Only the files discovery writes go: a directory of the same name that
    // holds anything else keeps it (and says so). A discovery started beside
    // this one may empty it at the same time: what is already gone is fine.
    bool kept = false;
    for (fs::directory_iterator it(tmp_path_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (it->is_regular_file(fec) && is_device_file_name(it->path().filename().string())) {
            fs::remove(it->path(), fec);
            if (fec) throw FileError("cannot remove " + it->path().string() + ": " + fec.message());
        } else if (!fec) {
            kept = true;
        }
    }
    if (ec == std::errc::no_such_file_or_directory) return;
    if (ec) throw FileError("cannot empty " + tmp_path_.string() + ": " + ec.message());
    // The directory goes only when nothing was kept. fs::remove does not delete a directory that
    // still has entries, and an error from it is ignored here.
    if (kept) print_warn(fmt::format("{}: kept what discovery did not write there", tmp_path_.string()));
    else fs::remove(tmp_path_, ec);
}

// The deadline is fixed before the scanners are set up, so their setup time counts against the
// budget. The scan state and the directory must exist before setup_scanners(), since a started
// thread may record a device at once.
std::vector<DataObject> QzbpManager::scan_devices(double timeout_ms) {
    simgr_ = std::make_shared<ScanInfoMgr>();
    const std::int64_t max = args_.get_int("max", static_cast<std::int64_t>(SCAN_MAX_DEFAULT));
    // A negative maximum is taken as 0: cast directly, -1 would become the largest std::size_t.
    // With 0, scan_full() holds from the start and the scan stops at its first check.
    simgr_->max = max < 0 ? 0 : static_cast<std::size_t>(max);
    simgr_->timeout_ms = timeout_ms;
    simgr_->expired_ms = expire_time(timeout_ms);

    std::error_code ec;
    std::filesystem::create_directories(tmp_path_, ec);
    if (ec) throw FileError("cannot create " + tmp_path_.string() + ": " + ec.message());

    setup_scanners(*this);

    bool stopped = false;
    while (true) {
        sleep_ms(CHECK_PERIOD_MS);
        const auto infos = simgr_->infos_snapshot();
        if (!stopped && scan_full()) {
            // every thread stops at its next check
            for (const auto& si : infos) si->thread->set_timeout(0);
            stopped = true;
            stopped_at_max_ = true;
        }
        if (std::all_of(infos.begin(), infos.end(), [](const auto& si) { return si->thread->exited(); })) break;
    }
    std::lock_guard lock(lock_);
    return simgr_->server_list_;
}

// Reasons are listed only when no thread could look. Before a scan, or with no threads, the result
// is empty as well.
std::vector<std::string> QzbpManager::blind_reasons() const {
    if (!simgr_) return {};
    const auto infos = simgr_->infos_snapshot();
    if (std::any_of(infos.begin(), infos.end(), [](const auto& si) { return si->looked.load(); })) return {};
    std::vector<std::string> reasons;
    for (const auto& si : infos)
        reasons.push_back(
            fmt::format("{} {}: {}", si->name, si->where(), si->failure().value_or("not opened within the scan time")));
    return reasons;
}

std::vector<std::string> QzbpManager::shortfalls() const {
    std::vector<std::string> lines;
    if (!simgr_) return lines;
    for (const auto& si : simgr_->infos_snapshot()) {
        // (a thread that recorded the most its interface records, such as
        // the one device of a serial port, left nothing out)
        const std::size_t n = si->unrecorded.load();
        // Example: a thread with max 1 and count 1 that heard 3 more devices gives no line, unless
        // the scan stopped at its maximum; with count 0 it does.
        if (n > 0 && (stopped_at_max_ || si->count < si->max))
            lines.push_back(fmt::format(
                "{} {}: {} device(s) heard and not recorded ({})", si->name, si->where(), n,
                stopped_at_max_ ? fmt::format("--max {} reached", simgr_->max) : std::string("the scan time ran out")));
        if (const std::size_t n = si->turned_away.load())
            lines.push_back(fmt::format("{} {}: device list full, {} report(s) of further devices ignored", si->name,
                                        si->where(), n));
        if (si->unread && !stopped_at_max_)
            lines.push_back(
                fmt::format("{} {}: reports still unread when the scan time ran out: devices may be missing", si->name,
                            si->where()));
        // (repeated reports of one device may be among them: a warning, not a failure)
        if (const std::uint64_t n = si->dropped.load())
            lines.push_back(
                fmt::format("{} {}: {} datagram(s) dropped by the system before they were read (receive "
                            "buffer full): devices may be missing",
                            si->name, si->where(), n));
    }
    return lines;
}

bool QzbpManager::list_full() const {
    if (!simgr_) return false;
    const auto infos = simgr_->infos_snapshot();
    return std::any_of(infos.begin(), infos.end(), [](const auto& si) { return si->turned_away.load() > 0; });
}

// Callbacks passed in replace the interface's own; absent ones leave what is already set. Without
// a target the thread runs scan_thread_entry(), and the closure's shared pointer keeps the manager
// alive.
int QzbpManager::scan_thread_init(const std::shared_ptr<ScanInfo>& scan_info, ScanItf::OnInit on_itf_init,
                                  ScanItf::OnUninit on_itf_uninit, std::optional<double> timeout_ms, Target target) {
    if (scan_info->itf) {
        if (on_itf_init) scan_info->itf->on_init = std::move(on_itf_init);
        if (on_itf_uninit) scan_info->itf->on_uninit = std::move(on_itf_uninit);
    }
    if (!target) target = [self = shared_from_this()](ScanInfo& si) { self->scan_thread_entry(si); };
    return custom_scan_thread_init(scan_info, std::move(target), timeout_ms);
}

int QzbpManager::custom_scan_thread_init(const std::shared_ptr<ScanInfo>& scan_info, Target target,
                                         std::optional<double> timeout_ms) {
    // The smaller limit wins: with 2000 ms left and a timeout_ms of 500 the thread gets 500. With
    // 100 or less nothing is registered or started, and the caller gets -1.
    double limit = expire_delta(simgr_->expired_ms);
    if (timeout_ms) limit = std::min(limit, *timeout_ms);
    if (limit <= MIN_THREAD_MS) return -1;

    std::size_t index = 0;
    {
        std::lock_guard lock(simgr_->infos_mu_);
        index = simgr_->infos_.size();
        scan_info->name = fmt::format("thread[{}]", index);
        scan_info->timeout_ms = limit;
        // the thread keeps its record and the manager alive, whoever ends first
        scan_info->thread = std::make_shared<ThreadTm>(
            [self = shared_from_this(), si = scan_info, target = std::move(target)]() mutable {
                try {
                    target(*si);
                } catch (const Interrupted&) {
                    // the main thread sees the interrupt itself
                }
                // the scan's records hold this thread: let go of them
                target = nullptr;
                // The ScanInfo owns the thread and this closure owns the ScanInfo, so without the
                // reset they would keep each other alive.
                si.reset();
                self.reset();
            },
            scan_info->name);
        simgr_->infos_.push_back(scan_info);
    }
    scan_info->thread->set_timeout(limit);
    print_info(fmt::format("start {} {}", scan_info->name, json_console_text(scan_info->description())));
    scan_info->thread->start();
    return 0;
}

std::unique_ptr<OvisClient> QzbpManager::create_ovisc(Iostream& stream) {
    return std::make_unique<OvisClient>(stream, 1024, 1024);
}

// Returns the information from the report when it has any, else asks over the device protocol.
// Null means that no text came, and the caller still records the device; text that is not a JSON
// object throws, and the caller leaves that device out.
ObjectPtr QzbpManager::learn_sysinfo(OvisClient& client, const std::shared_ptr<OvisDevice>& device,
                                     double time_left_ms) {
    // A report with service information answers the question; an empty one
    // (no text, "{}" or "[]") leaves it to the device protocol.
    if (device->services && device->services->size() > 0) return device->services;
    // the session must not outlast the scan by much: one attempt and its
    // retry share what is left of this thread's time
    const double ack_ms = std::clamp(time_left_ms / 2, MIN_THREAD_MS, 2000.0);
    // ack_ms is half the time left, held between 100 and 2000: 3000 left gives 1500, 5000 gives
    // 2000, 150 gives 100.
    const auto text = probe_sysinfo(client, device, ack_ms);
    if (!text) return nullptr;
    const Value v = json_parse(*text, JsonObjects::record);
    if (v.is_object()) return v.as_object();
    throw ValueError(fmt::format("device {}: system information is not a JSON object: {}", device->mac_hex(" "),
                                 device_text(*text)));
}

// Several scan threads may call this at once. The file name and JSON text are worked out before
// taking lock_, which keeps file, list and counters in step. List and counters change after the
// write has succeeded, so a device whose file cannot be written is not counted.
void QzbpManager::record(ScanInfo& scan_info, const DataObject& server_info) {
    const DataObject* trans =
        server_info.attr("trans").is_object() ? server_info.attr("trans").as_object().get() : nullptr;
    const DataObject* device =
        server_info.attr("device").is_object() ? server_info.attr("device").as_object().get() : nullptr;
    if (!trans || !device) throw ValueError("a found device needs its device and trans records");
    const std::string file = device_file_name(device->get_str("mac"), trans->get_str("itf_type"));
    const std::string text = server_info.tojson(4);
    std::lock_guard lock(lock_);
    try {
        write_private_file(tmp_path_ / file, text);
    } catch (const FileError&) {
        // a discovery started beside this one (same devices file) may have
        // emptied and removed the directory since the scan made it
        std::error_code ec;
        std::filesystem::create_directories(tmp_path_, ec);
        write_private_file(tmp_path_ / file, text);
    }
    simgr_->server_list_.push_back(server_info);
    ++simgr_->server_count_;
    ++scan_info.count;
}

// An interface that cannot be opened ends the thread early with its reason kept. A fault while
// learning one device's system information skips that device, while an error from record() leaves
// the whole body.
void QzbpManager::scan_thread_entry(ScanInfo& si) {
    except_wrapper([&] {
        ScanItf& itf = *si.itf;
        const DataObject trans = itf.get_trans();
        std::shared_ptr<Iostream> stream;
        try {
            if (!itf.on_init) throw Error("no stream opener");
            std::unique_ptr<Iostream> raw = itf.on_init(*simgr_, itf);
            if (!raw) throw Error("no stream");
            // traced only when debug lines reach an output: the tracing
            // wrapper reads ahead in large pieces, which a serial port
            // answers only at its read time-out
            stream = std::shared_ptr<Iostream>(iostream_debug(std::move(raw), "rw"));
        } catch (const std::exception& e) {
            // blind_reasons() hands this text out, so a password inside a URL is masked first.
            si.failed(mask_url_password(e.what()));
            print_warn(fmt::format("{} {}.on_init failed! \n", si.name, itf.repr()), failure_report(e));
            return;
        }
        si.looked = true;
        if (itf.on_uninit) {
            // The callback shares ownership of the scan state, the interface and the stream, so
            // they still exist when it runs after this function's locals are gone.
            si.thread->on_exit(
                [mgr = simgr_, itf_ptr = si.itf, stream] { itf_ptr->on_uninit(*mgr, *itf_ptr, *stream); });
        }
        // The tracing wrapper hides the concrete type, so it is looked through first. udp stays
        // null for other transports, whose dropped count then stays 0.
        auto* udp = dynamic_cast<UdpIostream*>(&iostream_unwrap(*stream));
        const auto ovisc = create_ovisc(*stream);
        // the list holds at least what this scan may record
        ovisc->max_devices = std::max(ovisc->max_devices, simgr_->max);
        // Evaluated anew on each call, because scan_devices() can cut this thread's time limit to
        // 0 while it runs.
        const auto left = [&] { return expire_delta(si.thread->end_ms().value_or(0)); };
        const bool chk_sysinfo = args_.get_int("chk_sysinfo", 1) != 0;
        std::size_t found = 0;

        while (!si.thread->expired() && left() > STOP_MARGIN_MS) {
            print_flush();
            if (si.count >= si.max || scan_full()) break;
            print_info(si.name + ": ovisc.query ");
            // The cap brings the loop back to its stop conditions: 5000 ms left gives a query of
            // 3000, 1200 left gives 1200.
            const auto dev = ovisc->query(std::min(QUERY_MAX_MS, left()));
            if (!dev) continue;
            const std::string mac = dev->mac_hex(" ");
            print_info(fmt::format("found ovis device[{}]: mac=({}) in {})", found, mac, itf.repr()));
            ++found;

            ObjectPtr sysinfo;
            try {
                if (chk_sysinfo) sysinfo = learn_sysinfo(*ovisc, dev, left());
            } catch (const std::exception& e) {
                // one faulty device costs only its own record
                print_warn(fmt::format("{}: device {} in {} left out: {}", si.name, mac, itf.repr(), e.what()));
                continue;
            }
            std::optional<std::string> ip;
            // the sender of the device's own report (later reports of other
            // devices may have been read since)
            if (!dev->source_address.empty()) ip = dev->source_address;
            else if (udp && !udp->recv_address().empty()) ip = udp->recv_address();
            const DataObject server = make_server_info(make_device_info(sysinfo, mac, ip), trans.copy());
            // Only the printed copy is masked; record() gets the credentials as they are.
            if (can_print(LEVEL_INFO))
                print_info("ovis service info: " +
                           json_console_text(json_dumps(masked_record(Value(server.copy())), {.indent = 4})));
            record(si, server);
        }
        // Reports that came and were not read yet were heard all the same.
        if (si.count < si.max && !scan_full()) si.unread = ovisc->take_waiting(std::max(0.0, left()));
        // Counted after take_waiting(), so reports read at the last moment are included. These
        // totals feed shortfalls() and list_full().
        si.unrecorded = ovisc->waiting();
        si.turned_away = ovisc->ignored();
        if (udp) si.dropped = udp->dropped();
        print_info(fmt::format("Thread({}) completed", si.name));
        print_flush();
    });
}

}  // namespace qzbp
