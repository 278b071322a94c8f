// QzbpClientApp: device information and configuration requests.
#include <fmt/format.h>

#include "client/qzbp_client_app.hpp"
#include "protocol/shared_constants.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/rbuffer.hpp"
#include "toolkit/text.hpp"
#include "toolkit/wbuffer.hpp"

namespace qzbp {

namespace {

constexpr std::size_t SN_MAX_LEN = SN_TEXT_LEN - 1;

// Encodes text as a request argument. The buffer is a member of a local, which a plain return
// would copy, hence the explicit move.
Bytes string_arg(const std::string& text) {
    WBuffer w;
    w.write_str(text);
    return std::move(w.data);
}

// The bytes after the status, cut before the first zero byte, as text.
DataObject unpack_test_data(ByteView payload) {
    DataObject rec = unpack_status(payload);
    // The status takes the first 4 bytes. The min keeps subspan within the view: a payload of 2
    // bytes gives subspan(2), an empty text, where subspan(4) would be undefined.
    rec.set("data", Value(bytes_to_str(payload.subspan(std::min<std::size_t>(4, payload.size())))));
    return rec;
}

DataObject unpack_names(ByteView payload) {
    DataObject rec = unpack_json(payload);
    // The value has to be read from "json" before that field is erased; the caller then finds the
    // same content under "names".
    rec.set("names", rec.attr("json"));
    rec.erase("json");
    return rec;
}

// Two uppercase hex digits per byte with colons between them: the bytes 10, 27, 3 give "0A:1B:03".
// An empty address gives an empty string.
std::string mac_text(ByteView mac) {
    std::string out;
    for (std::size_t i = 0; i < mac.size(); ++i) out += fmt::format("{}{:02X}", i ? ":" : "", mac[i]);
    return out;
}

}  // namespace

// ---- test data ----

bool QzbpClientApp::req_set_test(const Bytes& data, long long wait_event_ms) {
    // Success means a status of exactly 0. A plain false raises nothing, so the reason has to come
    // from the recorded ClientFailure.
    return guarded("req_set_test",
                   [&] { return record_status(_req_cmd_ex("TEST", data, unpack_status, true, wait_event_ms)) == 0; });
}

std::optional<std::string> QzbpClientApp::req_get_test(long long wait_event_ms) {
    return guarded("req_get_test", [&] {
        // The name "data" must match the field that unpack_test_data sets; the request itself has
        // no argument.
        return record_text(_req_cmd_ex("TEST", {}, unpack_test_data, false, wait_event_ms), "data");
    });
}

// ---- maintenance ----

bool QzbpClientApp::req_restart(const std::string& json) {
    return guarded("req_restart", [&] {
        // Without json the argument is a single zero byte rather than no bytes at all.
        const Bytes arg = json.empty() ? Bytes{0} : string_arg(json);
        return record_status(_req_cmd_ex("RESTART", arg, unpack_status)) == 0;
    });
}

bool QzbpClientApp::req_recover() {
    return guarded("req_recover", [&] {
        WBuffer w;
        w.write_int32(RECOVER_ARG);
        // This path decodes the answer as a fixed event record and reads its status directly,
        // unlike the _req_cmd_ex calls, which take an unpack function.
        return _req_cmd("RECOVER", w.data, struct_event_ack()).get_int("status") == 0;
    });
}

bool QzbpClientApp::req_call(int is_start, std::int32_t time_ms) {
    return guarded("req_call", [&] {
        // The argument is two 32-bit fields in this order, 8 bytes in all. is_start is passed on
        // as given, not reduced to 0 or 1.
        WBuffer w;
        w.write_int32(is_start);
        w.write_int32(time_ms);
        return record_status(_req_cmd_ex("CALL", w.data, unpack_status)) == 0;
    });
}

// ---- identity ----

bool QzbpClientApp::req_set_sn(const std::string& sn) {
    return guarded("req_set_sn", [&] {
        // Bytes, not characters: the field holds 64 bytes and must keep its terminator.
        if (sn.size() > SN_MAX_LEN) throw ValueError("len(sn) <= 63");
        print_info(fmt::format("SN: {}", escape_control(sn)));
        WBuffer w;
        // The field width is passed along with the text, because the device expects the whole
        // fixed-size field and not just the characters.
        w.write_binary(to_bytes(sn), static_cast<long long>(SN_TEXT_LEN));
        return _req_cmd("SN", w.data, struct_event_ack()).get_int("status") == 0;
    });
}

std::optional<std::string> QzbpClientApp::req_get_sn() {
    return guarded("req_get_sn", [&]() -> std::optional<std::string> {
        const auto rec = _req_cmd("SN", {}, struct_sn_get_a(), false);
        // A non-zero status ends here, before the data field is looked at; the caller sees an
        // empty optional.
        if (rec.get_int("status") != 0) return std::nullopt;
        std::string sn = bytes_to_str(rec.get_bytes("data"));
        // Only the console gets the escaped form. The caller receives the text as the device sent
        // it and must escape it again before printing.
        print_info(fmt::format("SN: {}", escape_control(sn)));
        return sn;
    });
}

std::optional<Bytes> QzbpClientApp::req_macaddr() {
    return guarded("req_macaddr", [&]() -> std::optional<Bytes> {
        const auto rec = _req_cmd("MACADDR", {}, struct_mac_get_a(), false);
        if (rec.get_int("status") != 0) return std::nullopt;
        // `mac` refers into `rec`, which dies with this lambda; the return copies the bytes into
        // the optional, so the result does not dangle.
        const Bytes& mac = rec.get_bytes("addr");
        print_info(fmt::format("MAC: {}", mac_text(mac)));
        return mac;
    });
}

std::optional<std::vector<CmdEntry>> QzbpClientApp::req_list_cmd() {
    return guarded("req_list_cmd", [&]() -> std::optional<std::vector<CmdEntry>> {
        const auto rec = _req_cmd("LIST_CMD", {}, struct_list_cmd_get_a(), false, false);
        if (rec.get_int("status") != 0) return std::nullopt;
        const auto& codes = rec.get_list("codes");
        // An answer with status 0 but no codes counts as no result, not as an empty list.
        if (codes.empty()) return std::nullopt;
        std::vector<CmdEntry> rows;
        for (const auto code : codes) {
            // An unknown code is reported and skipped, so the list can be shorter than the
            // device's: of 10 codes with 2 unknown, 8 rows come back. If none is known, the result
            // is an empty vector, which still counts as success.
            if (const auto row = qz_cmd_find_by_val(static_cast<long>(code))) rows.push_back(*row);
            else print_error(fmt::format("{} not found", code));
        }
        return rows;
    });
}

// ---- network and IoT configuration ----

std::optional<std::string> QzbpClientApp::req_netif_name() {
    // unpack_names moves the decoded json to "names", so that is the field to ask for here.
    return guarded("req_netif_name",
                   [&] { return record_text(_req_cmd_ex("NETIF_NAME", {}, unpack_names, true), "names"); });
}

std::optional<std::string> QzbpClientApp::req_get_netconf(const std::string& name) {
    // The interface name travels as the argument even though this is a read: the false marks the
    // request as a get, while req_set_netconf sends the same command as a set.
    return guarded("req_get_netconf",
                   [&] { return record_text(_req_cmd_ex("NETCONF", string_arg(name), unpack_json, false), "json"); });
}

bool QzbpClientApp::req_set_netconf(const std::string& json_str) {
    return guarded("req_set_netconf",
                   [&] { return record_status(_req_cmd_ex("NETCONF", string_arg(json_str), unpack_status)) == 0; });
}

std::optional<std::string> QzbpClientApp::req_get_iotconf() {
    return guarded("req_get_iotconf",
                   [&] { return record_text(_req_cmd_ex("IOTCONF", {}, unpack_json, false), "json"); });
}

bool QzbpClientApp::req_set_iotconf(const std::string& json_str) {
    return guarded("req_set_iotconf",
                   [&] { return record_status(_req_cmd_ex("IOTCONF", string_arg(json_str), unpack_status)) == 0; });
}

// ---- application data ----

std::optional<DataObject> QzbpClientApp::appdata_request(CmdName cmd_name, bool isset, const Bytes& data) {
    // Builds a 16-bit length followed by the data, so 3 bytes of data make an argument of 5. The
    // length field can describe at most 65535 bytes. Get and set share this layout and differ only
    // in `isset`.
    WBuffer w;
    w.write_uint16(static_cast<std::int64_t>(data.size()));
    w.write_binary(data);
    // The decoded record is handed on without a status test here, so callers of the four appdata
    // operations get a record rather than a yes or no.
    return _req_cmd_ex(cmd_name, w.data, unpack_bytes, isset);
}

std::optional<DataObject> QzbpClientApp::req_get_appdata(const Bytes& data) {
    return guarded("req_get_appdata", [&] { return appdata_request("APPDATA", false, data); });
}

std::optional<DataObject> QzbpClientApp::req_set_appdata(const Bytes& data) {
    return guarded("req_set_appdata", [&] { return appdata_request("APPDATA", true, data); });
}

std::optional<DataObject> QzbpClientApp::req_get_appdatas(const Bytes& data) {
    return guarded("req_get_appdatas", [&] { return appdata_request("APPDATAS", false, data); });
}

std::optional<DataObject> QzbpClientApp::req_set_appdatas(const Bytes& data) {
    return guarded("req_set_appdatas", [&] { return appdata_request("APPDATAS", true, data); });
}

// ---- debug flags, diagnostics, system information ----

std::optional<std::string> QzbpClientApp::req_get_debug() {
    return guarded("req_get_debug", [&] { return record_text(_req_cmd_ex("DEBUG", {}, unpack_json, false), "json"); });
}

std::optional<DataObject> QzbpClientApp::req_set_debug(const std::string& json_data) {
    // Unlike the other setters this one returns the decoded answer, since the device replies to a
    // debug change with json.
    return guarded("req_set_debug", [&] { return _req_cmd_ex("DEBUG", string_arg(json_data), unpack_json); });
}

std::optional<std::string> QzbpClientApp::req_get_stack() {
    return guarded("req_get_stack", [&] { return record_text(_req_cmd_ex("STACK", {}, unpack_csv, false), "csv"); });
}

std::optional<std::string> QzbpClientApp::req_get_heap() {
    return guarded("req_get_heap", [&] { return record_text(_req_cmd_ex("HEAP", {}, unpack_csv, false), "csv"); });
}

std::optional<std::string> QzbpClientApp::req_get_cpuload(std::uint32_t run_time_ms) {
    return guarded("req_get_cpuload", [&] {
        WBuffer w;
        w.write_uint32(run_time_ms);
        // The device measures for run_time_ms before it can answer, so the wait is that time plus
        // 500 ms. Widening comes before the addition: 4294967295 + 500 would wrap to 499 in 32
        // bits.
        const long long wait = static_cast<long long>(run_time_ms) + 500;
        return record_text(_req_cmd_ex("CPULOAD", w.data, unpack_csv, false, wait), "csv");
    });
}

std::optional<std::string> QzbpClientApp::req_get_sysstat() {
    return guarded("req_get_sysstat",
                   [&] { return record_text(_req_cmd_ex("SYSSTAT", {}, unpack_json, false, 0, false), "json"); });
}

std::optional<std::string> QzbpClientApp::req_get_sysinfo() {
    return guarded("req_get_sysinfo",
                   [&] { return record_text(_req_cmd_ex("SYSINFO", {}, unpack_json, false, 0, false), "json"); });
}

bool QzbpClientApp::req_set_sysinfo(const std::string& json_data) {
    return guarded("req_set_sysinfo", [&] {
        // The text is copied byte for byte and a zero terminator added by hand: "{}" goes out as
        // the three bytes 7B 7D 00.
        Bytes arg(json_data.begin(), json_data.end());
        arg.push_back(0);
        return _req_cmd("SYSINFO", arg, struct_event_ack()).get_int("status") == 0;
    });
}

}  // namespace qzbp
