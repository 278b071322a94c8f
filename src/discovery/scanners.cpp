#include "discovery/scanners.hpp"

#include <algorithm>
#include <vector>

#include "discovery/qzbp_manager.hpp"
#include "discovery/transports.hpp"
#include "toolkit/data_object.hpp"

namespace qzbp {

std::optional<std::string> scan_option(const DataObject& args, std::string_view name) {
    const Value& v = args.attr(name);
    if (v.is_str() && !v.as_str().empty()) return v.as_str();
    return std::nullopt;
}

bool scan_enabled(const DataObject& args, std::string_view name) {
    const Value& only = args.attr("only");
    if (only.is_list()) {
        if (only.as_list().empty()) return true;
        for (const Value& v : only.as_list())
            if (v.is_str() && v.as_str() == name) return true;
        return false;
    }
    if (only.is_str() && !only.as_str().empty()) {
        const std::string& text = only.as_str();
        std::size_t start = 0;
        while (start <= text.size()) {
            const auto end = std::min(text.find(',', start), text.size());
            if (std::string_view(text).substr(start, end - start) == name) return true;
            start = end + 1;
        }
        return false;
    }
    return true;
}

void setup_scanners(QzbpManager& mgr) {
    std::vector<const TransportDesc*> order(transports().begin(), transports().end());
    std::stable_sort(order.begin(), order.end(),
                     [](const TransportDesc* a, const TransportDesc* b) { return a->scan_rank < b->scan_rank; });
    for (const TransportDesc* desc : order)
        if (scan_enabled(mgr.args(), desc->name)) desc->scan(mgr);
}

}  // namespace qzbp
