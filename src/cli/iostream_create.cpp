#include "cli/iostream_create.hpp"

#include <variant>

#include "cli/qzbpcmd_constants.hpp"
#include "cli/qzbpcmd_errors.hpp"
#include "discovery/device_entry.hpp"
#include "discovery/scan_records.hpp"
#include "discovery/transport_module.hpp"
#include "toolkit/json.hpp"
#include "toolkit/url_mask.hpp"
#include "transport/iostream_gen.hpp"

namespace qzbp {

namespace {

std::string used_text(const DataObject& used) { return json_dumps(masked_record(Value(used.copy()))); }

}  // namespace

std::unique_ptr<Iostream> iostream_create(const DataObject& args, DataObject& used) {
    const Value& mac = args.attr("mac");
    if (mac.is_null() || (mac.is_list() && mac.as_list().empty())) throw QzbpCmdServerNotFound("not found (mac None)");

    try {
        const DeviceEntry entry =
            read_device_entry(args, args.get_str("interface_preferred", TRANS_INTERFACE[0]), used);
        const DataObject record = std::visit([&](const auto& e) { return e.stream_record(used); }, entry);
        if (const TransportDesc& desc = desc_of(entry); !desc.module.empty()) transport_module(desc);
        return iostream_gen(record);
    } catch (const std::exception& e) {
        throw QzbpCmdOpenError(used_text(used) + ": " + mask_url_password(e.what(), CREDENTIAL_MASK));
    }
}

}  // namespace qzbp
