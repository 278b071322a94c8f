#include "cli/subcmd_identity.hpp"

#include "cli/devices_file.hpp"
#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/subcmd.hpp"
#include "toolkit/bytes.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

void _subcmd_mac(Subcmd& s) {
    device_subcmd_create(
        s,
        {"mac",
         [&s](DataObject&) -> CmdResult {
             const std::optional<Bytes> mac = s.client_get().app().req_macaddr();
             if (!mac) throw ValueError("req_macaddr: no answer");
             print_notice("MAC=" + hex_str(*mac));
             return !mac->empty();
         }},
        {"args_devices_prepare", args_devices_prepare}, CMD_FLAGS_LOGIN, "获取设备 mac 地址");
}

void _subcmd_get_sn(Subcmd& s) {
    device_subcmd_create(
        s,
        {"get_sn",
         [&s](DataObject&) -> CmdResult {
             const std::optional<std::string> sn = s.client_get().app().req_get_sn();
             const std::string text = sn.value_or("");
             print_notice("SN: " + text);
             return !text.empty();
         }},
        {"args_devices_prepare", args_devices_prepare}, CMD_FLAGS_LOGIN, "获取序列号");
}

}  // namespace qzbp
