#pragma once
// QzbpManager: finds the devices reachable from this computer over every
// chosen transport at once, within one time budget. Scanners (scanners.hpp)
// start one watched thread per interface; each thread queries with Ovis,
// learns each device's system information and records it, together with the
// way to reach it, in the scan's list and in a per-device file.
//
//   auto mgr = QzbpManager::create(args);     // args of a discover command
//   std::vector<DataObject> found = mgr->scan_devices(2000);
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ovis/ovis_client.hpp"
#include "discovery/scan_itf.hpp"
#include "discovery/scan_system.hpp"
#include "toolkit/data_object.hpp"
#include "toolkit/thread_tm.hpp"

namespace qzbp {

inline constexpr std::size_t SCAN_MAX_DEFAULT = 65535;
inline constexpr const char* DISCOVERY_MADDR = "224.0.0.127";
inline constexpr int DISCOVERY_UDP_PORT = 8889;

// One scan thread.
struct ScanInfo {
    std::shared_ptr<ThreadTm> thread;
    std::shared_ptr<ScanItf> itf;  // null for a scanner thread without an interface of its own
    std::string label;             // such a thread's label
    double timeout_ms = 0;
    std::size_t max = SCAN_MAX_DEFAULT;
    std::atomic<std::size_t> count{0};  // devices this thread recorded
    std::string name;                   // "thread[{i}]"
    // Set once the thread could look: its stream opened, its login or its
    // BLE scan worked. A scan in which no thread could look did not look at all.
    std::atomic<bool> looked{false};
    // Set when the thread ends: devices its Ovis client heard and it did not
    // record, reports of further devices its client's bounded device list
    // turned away, whether input was still unread when its time ran out, and
    // datagrams the system dropped before they were read.
    std::atomic<std::size_t> unrecorded{0};
    std::atomic<std::size_t> turned_away{0};
    std::atomic<bool> unread{false};
    std::atomic<std::uint64_t> dropped{0};

    std::string description() const;  // interface (or label) and time limit, as JSON
    // Why the thread could not look (its interface could not be opened).
    void failed(std::string why);
    std::optional<std::string> failure() const;
    // The interface's printable name, or the label.
    std::string where() const;

private:
    mutable std::mutex failure_mu_;
    std::optional<std::string> failure_;
};

// One scan.
struct ScanInfoMgr {
    std::size_t max = SCAN_MAX_DEFAULT;
    double timeout_ms = 0;
    double expired_ms = 0;  // the scan's deadline

    // Every thread started, in start order; grows while the scan runs.
    std::vector<std::shared_ptr<ScanInfo>> infos_snapshot() const;
    std::size_t server_count() const { return server_count_.load(); }

private:
    friend class QzbpManager;
    mutable std::mutex infos_mu_;
    std::vector<std::shared_ptr<ScanInfo>> infos_;
    std::vector<DataObject> server_list_;  // under the manager's lock
    std::atomic<std::size_t> server_count_{0};
};

class QzbpManager : public std::enable_shared_from_this<QzbpManager> {
public:
    using Target = std::function<void(ScanInfo&)>;

    // `args`: the discover command's options (devices, max, chk_sysinfo,
    // append, only and the interface options). Unless "append" is set, the
    // per-device files of earlier scans are removed.
    static std::shared_ptr<QzbpManager> create(const DataObject& args, ScanSystem system = {});

    // Runs one scan of `timeout_ms` and returns the ServerInfo records found,
    // in the order found.
    std::vector<DataObject> scan_devices(double timeout_ms);

    // Registers and starts a scan thread for `scan_info` (its itf set), with
    // the interface callbacks and the time left until the scan's deadline
    // (or `timeout_ms` when that is less). -1 when 100 ms or less are left.
    int scan_thread_init(const std::shared_ptr<ScanInfo>& scan_info, ScanItf::OnInit on_itf_init,
                         ScanItf::OnUninit on_itf_uninit = {}, std::optional<double> timeout_ms = std::nullopt,
                         Target target = {});
    // The same for a thread with an entry function of its own.
    int custom_scan_thread_init(const std::shared_ptr<ScanInfo>& scan_info, Target target,
                                std::optional<double> timeout_ms = std::nullopt);

    // After scan_devices: empty when the scan could look (at least one
    // thread opened its interface, or no interface was there to open);
    // otherwise, per thread, why it could not.
    std::vector<std::string> blind_reasons() const;
    // After scan_devices: what the scan heard and did not record, one line
    // per thread that left devices out, and why.
    std::vector<std::string> shortfalls() const;
    // Whether a device list was full: devices were left out that no option
    // of the user's asked to leave out.
    bool list_full() const;
    // Whether the scan was stopped at --max.
    bool stopped_at_max() const { return stopped_at_max_; }

    // The common body of a scan thread.
    void scan_thread_entry(ScanInfo& scan_info);

    // Records one found device: the per-device file and the scan's list,
    // under the lock. FileError when the file cannot be written.
    void record(ScanInfo& scan_info, const DataObject& server_info);

    static std::unique_ptr<OvisClient> create_ovisc(Iostream& stream);

    const DataObject& args() const { return args_; }
    const std::filesystem::path& tmp_path() const { return tmp_path_; }
    const ScanSystem& system() const { return system_; }
    ScanInfoMgr& simgr() { return *simgr_; }
    // Whether the whole scan has recorded its max.
    bool scan_full() const { return simgr_->server_count() >= simgr_->max; }

    const std::string maddr = DISCOVERY_MADDR;
    const int udp_port = DISCOVERY_UDP_PORT;

private:
    QzbpManager(const DataObject& args, ScanSystem system);
    // Removes the per-device files of earlier scans (and the directory when
    // nothing else is in it).
    void empty_per_device_dir();
    // Learns the device's system information (report, or the short protocol session).
    ObjectPtr learn_sysinfo(OvisClient& client, const std::shared_ptr<OvisDevice>& device, double time_left_ms);

    DataObject args_;
    ScanSystem system_;
    std::mutex lock_;
    std::filesystem::path tmp_path_;
    std::shared_ptr<ScanInfoMgr> simgr_;
    bool stopped_at_max_ = false;
};

}  // namespace qzbp
