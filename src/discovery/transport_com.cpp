// Serial: the device's Ovis tunnel on a serial port, one scan thread per port.
#include "discovery/device_entry.hpp"
#include "discovery/qzbp_manager.hpp"
#include "discovery/scan_itf.hpp"
#include "transport/serial_iostream.hpp"

namespace qzbp {

namespace {

constexpr int BAUDRATE_DEFAULT = 115200;
constexpr double SCAN_TIMEOUT_S = 0.5;
// Time-out of one read of a device's stream.
constexpr double SERIAL_READ_TIMEOUT_MS = 1;

// Runs on the caller's thread and only prepares the work: each port gets a ScanInfo and a
// callback, and the callback opens the port.
void scan(QzbpManager& mgr) {
    const int baud = static_cast<int>(mgr.args().get_int("baudrate", BAUDRATE_DEFAULT));
    for (const std::string& port : mgr.system().serial_ports()) {
        auto si = std::make_shared<ScanInfo>();
        si->itf = make_com_itf(port, baud);
        // One device at most is expected behind one port.
        si->max = 1;
        // The callback owns copies of the port name and the speed, since the list being looped
        // over does not outlive this function.
        mgr.scan_thread_init(si, [port, baud](ScanInfoMgr&, ScanItf&) -> std::unique_ptr<Iostream> {
            return std::make_unique<SerialIostream>(port, baud, SCAN_TIMEOUT_S, SCAN_TIMEOUT_S);
        });
    }
}

}  // namespace

const TransportDesc& ComEntry::desc() {
    // Built once, on the first call, and kept until the program ends, so references to it may be
    // stored.
    static const TransportDesc d{.name = NAME,
                                 .itf_kind = "ComItf",
                                 .key = "com",
                                 .trans_members = {"com", "baudrate"},
                                 .discover_options = {int_option("--baudrate", BAUDRATE_DEFAULT, "串口搜索的波特率")},
                                 .discover_help = "搜索设备（基于 COM 通信）",
                                 .module = {},
                                 .label = "serial",
                                 .scan_rank = 0,
                                 .scan = scan};
    return d;
}

// Gives a device entry its defaults: a record without a speed or frame size is read as 115200 baud
// and 1024 bytes.
ComEntry ComEntry::read(const DataObject& args) {
    return {
        .port = args.get_str("com"), .baudrate = args.get_int("baudrate", 115200), .mfu = args.get_int("mfu", 1024)};
}

DataObject ComEntry::stream_record(DataObject& used) const {
    // The write time-out depends on the largest frame and the speed, so it is worked out per
    // device rather than fixed like the read time-out.
    const double write_ms = serial_write_timeout_ms(static_cast<double>(mfu), static_cast<double>(baudrate));
    // The caller's record receives the settings in effect, without "proto"; the returned record
    // adds it to name the kind of stream to open.
    used.set_item("port", port);
    used.set_item("baudrate", baudrate);
    used.set_item("timeout_ms", static_cast<std::int64_t>(SERIAL_READ_TIMEOUT_MS));
    used.set_item("write_timeout_ms", write_ms);
    return DataObject{{"proto", "serial"},
                      {"port", port},
                      {"baudrate", baudrate},
                      {"timeout_ms", SERIAL_READ_TIMEOUT_MS},
                      {"write_timeout_ms", write_ms}};
}

// Time in milliseconds to send mfu bytes at eight bits each, plus a fixed 500 ms. For 1024 bytes
// at 115200 baud: 115200 / 8 = 14400 bytes per second, 1024 / 14400 * 1000 is about 71, so about
// 571 ms. At 9600 baud it is about 1353 ms.
double serial_write_timeout_ms(double mfu, double baudrate) { return mfu / (baudrate / 8) * 1000 + 500; }

std::shared_ptr<ScanItf> make_com_itf(const std::string& com, int baudrate) {
    // The pairs tie each field to the name it has in a device record; for serial both names are
    // the same.
    auto itf = std::make_shared<ScanItf>(
        std::string(ComEntry::desc().itf_kind), DataObject::Names{"com", "baudrate"},
        std::vector<std::pair<std::string, std::string>>{{"com", "com"}, {"baudrate", "baudrate"}});
    itf->fields.set("com", com);
    itf->fields.set("baudrate", baudrate);
    // Text of the form "/dev/ttyUSB0:115200", which tells the ports and speeds apart.
    itf->detail = com + ":" + std::to_string(baudrate);
    return itf;
}

}  // namespace qzbp
