// BLE: the device's Ovis tunnel through a BLE module (the Mirel serial
// service), found by a scan of the air for modules with matching names. The
// code that speaks to BlueZ is the module qzbpcmd-ble.so (src/ble).
#include "discovery/device_entry.hpp"
#include "discovery/qzbp_manager.hpp"
#include "discovery/scan_itf.hpp"
#include "discovery/scanners.hpp"
#include "discovery/transport_module.hpp"

namespace qzbp {

namespace {

void scan(QzbpManager& mgr) {
    if (!scan_option(mgr.args(), "ble_name")) return;
    transport_module(BleEntry::desc()).scan(mgr, nullptr);
}

}  // namespace

const TransportDesc& BleEntry::desc() {
    static const TransportDesc d{
        .name = NAME,
        .itf_kind = "BleItf",
        .key = "ble_address",
        .trans_members = {"ble_name", "ble_address"},
        .discover_options = {text_option("--ble_name", "BLE 设备名"),
                             int_option("--ble_scan_timeout_s", 3, "BLE 扫描时间（S），该时间包含在 --time_ms 参数中")},
        .discover_help = "搜索设备（基于 BLE 通信）",
        .module = "ble",
        .label = "BLE",
        .scan_rank = 3,
        .scan = scan};
    return d;
}

BleEntry BleEntry::read(const DataObject& args) { return {.address = args.get_str("ble_address")}; }

DataObject BleEntry::stream_record(DataObject& used) const {
    used.set_item("ble_address", address);
    return DataObject{{"proto", "ble"}, {"ble_address", address}};
}

std::shared_ptr<ScanItf> make_ble_itf(const std::string& name, const std::string& address) {
    auto itf = std::make_shared<ScanItf>(
        std::string(BleEntry::desc().itf_kind), DataObject::Names{"name", "address", "_ble_device"},
        std::vector<std::pair<std::string, std::string>>{{"name", "ble_name"}, {"address", "ble_address"}});
    itf->fields.set("name", name);
    itf->fields.set("address", address);
    itf->detail = address;
    return itf;
}

}  // namespace qzbp
