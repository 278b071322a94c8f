/*
 * An interface record offers two views of its fields: get_trans() copies the real values into a
 * found device's record, while describe() renders them masked for printing.
 */
#include "discovery/scan_itf.hpp"

#include "discovery/scan_records.hpp"
#include "toolkit/json.hpp"

namespace qzbp {

ScanItf::ScanItf(std::string kind, DataObject::Names names, std::vector<std::pair<std::string, std::string>> copies)
    : fields(Value(), std::move(names)), kind_(std::move(kind)), copies_(std::move(copies)) {}

DataObject ScanItf::get_trans() const {
    DataObject trans = make_trans_info();
    trans.set("itf_repr", repr());
    trans.set("itf_type", kind_);
    for (const auto& [from, to] : copies_) {
        const Value& v = fields.attr(from);
        // A field left null is omitted from the TransInfo rather than stored as null.
        if (!v.is_null()) trans.set(to, v);
    }
    return trans;
}

std::string ScanItf::describe() const {
    Map m;
    m.set(kind_, masked_record(Value(fields.copy())));
    return json_dumps(Value(std::move(m)));
}

}  // namespace qzbp
