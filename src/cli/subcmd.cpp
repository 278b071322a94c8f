#include "cli/subcmd.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "cli/subcmd_discover.hpp"

namespace qzbp {

namespace {
// One entry per subcommand, kept in ascending order of the names (grow the
// array's size with each line), for example
//   {"_subcmd_get_sn", [](Subcmd& s) { s._subcmd_get_sn(); }},
// The registration operations themselves live in their families' files.
constexpr std::array<SubcmdEntry, 6> SUBCMD_TABLE{{
    {"_subcmd_discover", _subcmd_discover},
    {"_subcmd_discover_ble", _subcmd_discover_ble},
    {"_subcmd_discover_com", _subcmd_discover_com},
    {"_subcmd_discover_mqtt", _subcmd_discover_mqtt},
    {"_subcmd_discover_tesk", _subcmd_discover_tesk},
    {"_subcmd_discover_udpm", _subcmd_discover_udpm},
}};
}  // namespace

std::span<const SubcmdEntry> Subcmd::table() { return SUBCMD_TABLE; }

void Subcmd::register_subcommands(std::span<const SubcmdEntry> entries) {
    std::vector<const SubcmdEntry*> order;
    order.reserve(entries.size());
    for (const auto& e : entries)
        if (e.add) order.push_back(&e);
    // a table out of order must still give alphabetical help
    if (!std::is_sorted(order.begin(), order.end(), [](auto* a, auto* b) { return a->name < b->name; }))
        std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->name < b->name; });
    for (const SubcmdEntry* e : order) e->add(*this);
}

}  // namespace qzbp
