/*
 * Scans for BLE devices, writes the result as JSON and prints one line per device. The handler
 * collects all records first and reports a failed scan before it writes, so a failure leaves an
 * existing output file alone.
 */
#include "cli/subcmd_ble_scan.hpp"

#include <memory>

#include "cli/prog_bar.hpp"
#include "cli/qzbpcmd_errors.hpp"
#include "cli/subcmd.hpp"
#include "cli/subcmd_files_io.hpp"
#include "discovery/device_entry.hpp"
#include "discovery/scan_records.hpp"
#include "discovery/transport_module.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

namespace {

constexpr double MIN_BAR_MS = 100;

CmdResult ble_scan(DataObject& args) {
    const auto timeout_s = static_cast<double>(args.get_int("timeout_s", 3));
    const Value& name = args.attr("name");
    std::vector<std::string> patterns;
    if (name.is_str() && !name.as_str().empty()) patterns.push_back(name.as_str());

    const TransportModule& ble = transport_module(BleEntry::desc());
    std::unique_ptr<TimeProgBar> bar;
    // timeout_s is a whole number of seconds, so the minimum only rules out a bar for 0 or less; 1
    // s already gives 1000 ms.
    if (args.get_int("progbar", 1) != 0 && timeout_s * 1000 >= MIN_BAR_MS)
        bar = std::make_unique<TimeProgBar>(timeout_s * 1000);
    std::optional<std::string> failure;
    List records;
    // `failure` is filled in by the scan itself, so it can be tested only after the call has
    // returned.
    for (const BleHeard& d : ble.ble_list(timeout_s, patterns, failure)) {
        Map fields;
        fields.set("address", d.address);
        fields.set("manufacturer_data", d.manufacturer);
        Map record;
        record.set(d.name, Value(std::move(fields)));
        records.emplace_back(std::move(record));
    }
    if (bar) bar->complete();
    // a scan that could not start did not look: not an empty result
    if (failure) throw ConnectionError("BLE scan: " + *failure);

    const Value& output = args.attr("output");
    if (!output.is_str() || output.as_str().empty()) throw QzbpCmdArgError("ble_scan needs --output");
    // With no devices the file holds an empty object, {}, not an empty array; otherwise it is an
    // array with one {name: fields} object per device.
    const Value result = records.empty() ? Value(Map()) : Value(records);
    output_text_write(output.as_str(), json_dumps(result, {.indent = 2}));
    for (const Value& r : records) print_notice(PrintOpts{.use_prefix = false}, device_text(json_dumps(r)));
    return true;
}

}  // namespace

void _subcmd_ble_scan(Subcmd& s) {
    // Uses subcmd_create directly, as a scan needs no --devices or --mac and never asks for the
    // client.
    auto& p = s.subcmd_create({"ble_scan", ble_scan}, {}, 0, std::nullopt, "BLE 扫描");
    p.add_argument(ArgSpec(ArgKind::Text, "--output", "-o", Value(), "输出结果文件"));
    p.add_argument(ArgSpec(ArgKind::Text, "--name", "-n", Value(), "按设备名过滤"));
    p.add_argument(ArgSpec(ArgKind::Int, "--timeout_s", "-t", Value(3), "BLE 扫描时间（S）"));
}

}  // namespace qzbp
