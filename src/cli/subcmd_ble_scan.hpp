#pragma once
// ble_scan: lists the advertising BLE devices (optionally filtered by name)
// with their addresses and manufacturer data, into a JSON file.
namespace qzbp {

class Subcmd;
void _subcmd_ble_scan(Subcmd& s);

}  // namespace qzbp
