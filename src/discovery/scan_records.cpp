/*
 * Builds the records that describe a found device, prepares masked copies of them for display, and
 * maps a device to its file name and that name back to the interface kind. The descriptors from
 * transports() drive the TransInfo field set, the recognised file suffixes and trans_members_of(),
 * so a kind added there is known to all three.
 */
#include "discovery/scan_records.hpp"

#include <algorithm>

#include "discovery/transports.hpp"
#include "toolkit/text.hpp"
#include "toolkit/url_mask.hpp"

namespace qzbp {

const DataObject::Names& trans_info_fields() {
    // Built once, on first use. Transports may share a member name, which then appears once in the
    // set.
    static const DataObject::Names names = [] {
        DataObject::Names out{"itf_repr", "itf_type"};
        for (const TransportDesc* d : transports())
            for (const std::string& m : d->trans_members)
                if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
        return out;
    }();
    return names;
}

const DataObject::Names& device_info_fields() {
    static const DataObject::Names names{"sysinfo", "mac", "ip"};
    return names;
}

const DataObject::Names& server_info_fields() {
    static const DataObject::Names names{"device", "trans", "mac"};
    return names;
}

DataObject make_trans_info() { return DataObject(Value(), trans_info_fields()); }

DataObject make_device_info(ObjectPtr sysinfo, const std::string& mac, const std::optional<std::string>& ip) {
    DataObject d(Value(), device_info_fields());
    if (sysinfo) d.set("sysinfo", std::move(sysinfo));
    d.set("mac", mac);
    if (ip && !ip->empty()) d.set("ip", *ip);
    return d;
}

// The field set also allows "mac", which is not filled in here.
DataObject make_server_info(DataObject device, DataObject trans) {
    DataObject s(Value(), server_info_fields());
    s.set("device", std::move(device));
    s.set("trans", std::move(trans));
    return s;
}

std::string mask_credentials(std::string_view user_password) {
    // Cuts at the first colon: "user:a:b" becomes "user:******". Text without a colon has no
    // password part and comes back unchanged.
    const auto colon = user_password.find(':');
    if (colon == std::string_view::npos) return std::string(user_password);
    return std::string(user_password.substr(0, colon + 1)) + CREDENTIAL_MASK;
}

namespace {

bool is_credential_name(std::string_view name) { return name == "mqtt_user" || name == "tesk_user" || name == "user"; }

Map masked_map(const std::vector<std::pair<std::string, Value>>& items) {
    Map out;
    for (const auto& [name, value] : items) {
        // The name decides at any depth, since masked_record() recurses through here. A credential
        // field that is not text is handled like any other value.
        if (is_credential_name(name) && value.is_str())
            out.set(name, mask_credentials(mask_url_password(value.as_str())));
        else out.set(name, masked_record(value));
    }
    return out;
}

}  // namespace

Value masked_record(const Value& record) {
    if (record.is_object()) {
        const DataObject& o = *record.as_object();
        // An object in list mode holds items without names, so it is walked as a list.
        if (o.is_list_mode()) {
            List l;
            for (const Value& v : *o.item_list()) l.push_back(masked_record(v));
            return l;
        }
        return masked_map(o.items());
    }
    if (record.is_map()) return masked_map(record.as_map().entries());
    if (record.is_list()) {
        List l;
        for (const Value& v : record.as_list()) l.push_back(masked_record(v));
        return l;
    }
    // a proxy or platform URL may carry user information
    if (record.is_str()) return Value(mask_url_password(record.as_str(), CREDENTIAL_MASK));
    return record;
}

std::string device_file_name(std::string_view mac_text, std::string_view itf_type) {
    std::string name(mac_text);
    std::replace(name.begin(), name.end(), ' ', '_');
    return name + "." + std::string(itf_type) + ".json";
}

bool is_device_file_name(std::string_view name) { return !device_file_kind(name).empty(); }

std::string_view device_file_kind(std::string_view name) {
    for (const TransportDesc* d : transports()) {
        const std::string suffix = "." + std::string(d->itf_kind) + ".json";
        // The name must be strictly longer than the suffix, so ".UdpmItf.json" with nothing in
        // front is no device file. The view returned points into the transport's descriptor, not
        // into name.
        if (name.size() > suffix.size() && name.ends_with(suffix)) return d->itf_kind;
    }
    return {};
}

const std::vector<std::string>* trans_members_of(std::string_view itf_type) {
    // The table lives until the program ends, so the pointers returned into it stay valid.
    static const auto table = [] {
        std::vector<std::pair<std::string_view, std::vector<std::string>>> out;
        for (const TransportDesc* d : transports()) {
            std::vector<std::string> members{"itf_repr", "itf_type"};
            members.insert(members.end(), d->trans_members.begin(), d->trans_members.end());
            out.emplace_back(d->itf_kind, std::move(members));
        }
        return out;
    }();
    for (const auto& [kind, members] : table)
        if (kind == itf_type) return &members;
    return nullptr;
}

std::string device_text(std::string_view text) { return escape_control(text); }

}  // namespace qzbp
