#pragma once
// The records of one scan: how to reach a device (TransInfo), the device
// itself (DeviceInfo) and one found device (ServerInfo). Each is a DataObject
// with a fixed field set; setting another field fails with the record's
// "{name} not in {fields}" error. JSON members come in the order set.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/data_object.hpp"

namespace qzbp {

// Field sets, in their JSON order.
const DataObject::Names& trans_info_fields();
const DataObject::Names& device_info_fields();
const DataObject::Names& server_info_fields();

// An empty TransInfo (fields are set by the interface record's get_trans()).
DataObject make_trans_info();
// DeviceInfo with members "sysinfo", "mac", "ip" in this order, each only when present.
DataObject make_device_info(ObjectPtr sysinfo, const std::string& mac, const std::optional<std::string>& ip = {});
// ServerInfo with members "device" and "trans".
DataObject make_server_info(DataObject device, DataObject trans);

// Credentials are kept as "user:password"; shown, the password part is masked.
inline constexpr const char* CREDENTIAL_MASK = "******";
std::string mask_credentials(std::string_view user_password);
// A copy of a record (nested records and maps included) in which every
// "mqtt_user", "tesk_user" and "user" text has its password part masked, and
// so has every URL with user information in any text value (a proxy's).
Value masked_record(const Value& record);

// "02 11 22 0a 0b 0c" + "UdpmItf" -> "02_11_22_0a_0b_0c.UdpmItf.json"
std::string device_file_name(std::string_view mac_text, std::string_view itf_type);
// Whether `name` has the form of such a file ("{mac}.{kind}.json", kind one of the five).
bool is_device_file_name(std::string_view name);
// The kind ("UdpmItf", ...) such a file name carries; empty for any other name.
std::string_view device_file_kind(std::string_view name);

// The members of a transport record that describe how to reach the device
// over `itf_type` ("itf_repr", "itf_type" and that kind's own members, such
// as "maddr", "port", "localaddr" for "UdpmItf"); null for an unknown kind.
const std::vector<std::string>* trans_members_of(std::string_view itf_type);

// Text that a device supplied (names, service information), made fit for the
// console and the log file. All printing of device-supplied text goes
// through here.
std::string device_text(std::string_view text);

}  // namespace qzbp
