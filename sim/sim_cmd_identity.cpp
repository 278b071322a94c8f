// Identity and configuration: serial number, MAC, command list, the locate
// call, network and IoT configuration, debug flags, application data and the
// system information.
#include <algorithm>

#include "protocol/payloads.hpp"
#include "sim_commands.hpp"
#include "toolkit/rbuffer.hpp"
#include "toolkit/wbuffer.hpp"

namespace qzbp::sim {

namespace {

// The device answers LONG rather than grow a table past one frame.
bool fits_frame(const SimRequest& r, const json& j) {
    // With an mfu of 1024, a dump of 992 bytes still fits and one of 993 does not.
    return j.dump().size() + 32 <= static_cast<std::size_t>(r.cfg().mfu);
}

// Get and set for a table held as one JSON object. A set replaces the top-level keys it names and
// keeps the others: {"a":1,"b":2} updated with {"a":3} gives {"a":3,"b":2}. A nested object is
// replaced whole, not merged.
void conf(SimRequest& r, json& target, bool echo) {
    if (!r.isset) return r.answer_json(target);
    const auto j = r.json_arg();
    if (!j) return;
    // Merging into a copy leaves the stored table as it was when the result is too long.
    json merged = target;
    merged.update(*j);
    if (!fits_frame(r, merged)) return r.answer(QZBP_STATUS_LONG);
    target = std::move(merged);
    if (echo) return r.answer_json(target);
    r.answer(QZBP_STATUS_OK);
}

}  // namespace

void cmd_sn(SimRequest& r) {
    auto& st = r.st;
    if (!r.isset) {
        Bytes f(SN_TEXT_LEN, 0);
        // Copies at most SN_TEXT_LEN - 1 bytes into the zeroed field, so the answer has a fixed
        // length and its last byte is always zero.
        std::copy_n(st.sn.begin(), std::min(st.sn.size(), SN_TEXT_LEN - 1), f.begin());
        return r.answer(QZBP_STATUS_OK, f);
    }
    if (r.payload.empty() || r.payload.size() > SN_TEXT_LEN + 1) return r.answer(QZBP_STATUS_INVAL);
    RBuffer in(r.payload);
    const auto text = in.read_str(static_cast<long long>(r.payload.size()));
    // The payload limit above bounds the raw bytes; this one bounds the text itself, so that a
    // stored number fits the get's field with its final zero.
    if (!text || text->empty() || text->size() > SN_TEXT_LEN - 1) return r.answer(QZBP_STATUS_INVAL);
    st.sn = *text;
    // The system information holds its own copy of the number. cmd_sysinfo ignores "sn" from a
    // client, so a change has to be carried over here.
    st.sysinfo["sn"] = st.sn;
    r.answer(QZBP_STATUS_OK);
}

void cmd_macaddr(SimRequest& r) { r.answer(QZBP_STATUS_OK, r.cfg().mac); }

// A 32-bit count, then one 16-bit id per command: three commands make 4 + 3 * 2 = 10 bytes.
void cmd_list_cmd(SimRequest& r) {
    const auto cmds = sim_commands();
    WBuffer w;
    w.write_uint32(static_cast<std::int64_t>(cmds.size()));
    for (const auto& c : cmds) w.write_uint16(c.id);
    r.answer(QZBP_STATUS_OK, w.data);
}

void cmd_call(SimRequest& r) {
    RBuffer in(r.payload);
    const auto start = in.read_int32();
    const auto ms = in.read_int32();
    // Both values must be present with nothing after them, and the state changes only once every
    // check has passed.
    if (!start || !ms || !in.empty() || (*start != 0 && *start != 1)) return r.answer(QZBP_STATUS_INVAL);
    r.st.call_start = *start;
    r.st.call_ms = *ms;
    r.answer(QZBP_STATUS_OK);
}

void cmd_netif_name(SimRequest& r) {
    if (!r.payload.empty()) return r.answer(QZBP_STATUS_INVAL);
    r.answer(QZBP_STATUS_OK, sim_str_z(r.st.netif));
}

void cmd_netconf(SimRequest& r) {
    auto& netconf = r.st.netconf;
    if (!r.isset) {
        RBuffer in(r.payload);
        const auto name = r.str_arg(in);
        if (!name) return;
        if (!netconf.contains(*name)) return r.answer(QZBP_STATUS_NOT_FOUND);
        return r.answer_json(netconf[*name]);
    }
    const auto j = r.json_arg();
    if (!j) return;
    if (!j->contains("name") || !(*j)["name"].is_string()) return r.answer(QZBP_STATUS_INVAL);
    const std::string name = (*j)["name"];
    // A set changes only interfaces already in the table, so a client cannot add one. The merge
    // also writes "name" back with the same value, which keeps each entry's name equal to its key.
    if (!netconf.contains(name)) return r.answer(QZBP_STATUS_NOT_FOUND);
    json merged = netconf[name];
    merged.update(*j);
    // Counts the keys after the merge, not those sent: overwriting existing keys never reaches the
    // limit, adding new ones can.
    if (merged.size() > SIM_MAX_NETCONF_KEYS) return r.answer(QZBP_STATUS_NOMEM);
    netconf[name] = std::move(merged);
    r.answer(QZBP_STATUS_OK);
}

void cmd_iotconf(SimRequest& r) { conf(r, r.st.iotconf, false); }

// Unlike IOTCONF, a set here is answered with the whole merged table.
void cmd_debug(SimRequest& r) { conf(r, r.st.debug, true); }

void cmd_appdata(SimRequest& r) {
    // A reference to one of two slots, so the assignment in the set branch changes the device's
    // state directly.
    Bytes& data = r.st.appdata[r.id == qz_cmd_id("APPDATAS") ? 1 : 0];
    RBuffer in(r.payload);
    const auto n = in.read_uint16();
    // Holds for a get as well: its payload must carry a count that matches the bytes after it,
    // such as a lone 0.
    if (!n || in.size() != *n) return r.answer(QZBP_STATUS_INVAL);
    if (r.isset) {
        if (*n > SIM_MAX_APPDATA) return r.answer(QZBP_STATUS_LONG);
        data = in.read_all().value_or(Bytes{});
    }
    // Shared by get and set, so a set is answered with the data just stored.
    WBuffer w;
    w.write_uint16(static_cast<std::int64_t>(data.size()));
    w.write_binary(data);
    r.answer(QZBP_STATUS_OK, w.data);
}

void cmd_sysinfo(SimRequest& r) {
    auto& st = r.st;
    if (!r.isset) return r.answer_json(st.sysinfo);
    const auto j = r.json_arg();
    if (!j) return;
    // The fixed keys are passed over without an error: {"sn":"x","site":"lab"} changes only "site"
    // and is still answered OK.
    json merged = st.sysinfo;
    // What the device itself fixes is not a client's to change.
    for (const auto& [k, v] : j->items())
        if (k != "qzbps_server" && k != "qzbp_max_packet" && k != "mac" && k != "sn") merged[k] = v;
    if (!fits_frame(r, merged)) return r.answer(QZBP_STATUS_LONG);
    st.sysinfo = std::move(merged);
    r.answer(QZBP_STATUS_OK);
}

}  // namespace qzbp::sim
