/*
 * Turns the alternatives of the DeviceEntry variant into lookup tables and uses them to find a
 * transport's descriptor or to read a device entry. Two arrays of function pointers, one for desc
 * and one for read, are generated at compile time from the same index sequence, so index i means
 * the same transport in both. Reading an entry picks the index through the descriptors and then
 * calls the reader at that index.
 */
#include "discovery/transports.hpp"

#include <utility>

#include "discovery/device_entry.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {

namespace {

template <std::size_t... I>
constexpr auto descs_of(std::index_sequence<I...>) {
    return std::array<const TransportDesc& (*)(), sizeof...(I)>{&std::variant_alternative_t<I, DeviceEntry>::desc...};
}
constexpr auto DESCS = descs_of(std::make_index_sequence<std::variant_size_v<DeviceEntry>>{});

template <std::size_t... I>
constexpr auto readers_of(std::index_sequence<I...>) {
    return std::array<DeviceEntry (*)(const DataObject&), sizeof...(I)>{[](const DataObject& args) -> DeviceEntry {
        return std::variant_alternative_t<I, DeviceEntry>::read(args);
    }...};
}
constexpr auto READERS = readers_of(std::make_index_sequence<std::variant_size_v<DeviceEntry>>{});

// The descriptors hold strings and vectors made at run time, so their addresses are collected on
// first use instead of in the constexpr arrays.
const std::array<const TransportDesc*, DESCS.size()>& table() {
    static const auto t = [] {
        std::array<const TransportDesc*, DESCS.size()> out{};
        for (std::size_t i = 0; i < DESCS.size(); ++i) out[i] = &DESCS[i]();
        return out;
    }();
    return t;
}

// Null and the empty string count as absent; another value, even the number 0, names the
// transport.
bool names_transport(const DataObject& args, const TransportDesc& desc) {
    const Value& key = args.attr(desc.key);
    return !key.is_null() && !(key.is_str() && key.as_str().empty());
}

}  // namespace

std::span<const TransportDesc* const> transports() { return table(); }

const TransportDesc* transport_named(std::string_view name) {
    for (const TransportDesc* d : table())
        if (d->name == name) return d;
    return nullptr;
}

const TransportDesc* transport_of_kind(std::string_view itf_kind) {
    for (const TransportDesc* d : table())
        if (d->itf_kind == itf_kind) return d;
    return nullptr;
}

// The preferred transport is tried first, the rest in table order: with five transports and the
// third preferred, 2, 0, 1, 3, 4. An unknown preference leaves the table order as it is.
DeviceEntry read_device_entry(const DataObject& args, std::string_view preferred, DataObject& used) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < table().size(); ++i)
        if (table()[i]->name == preferred) order.push_back(i);
    for (std::size_t i = 0; i < table().size(); ++i)
        if (table()[i]->name != preferred) order.push_back(i);
    for (const std::size_t i : order) {
        if (!names_transport(args, *table()[i])) continue;
        used.set_item("itf", table()[i]->name);
        return READERS[i](args);
    }
    throw ValueError("the device entry names no transport");
}

const TransportDesc& desc_of(const DeviceEntry& entry) {
    return std::visit([](const auto& e) -> const TransportDesc& { return e.desc(); }, entry);
}

}  // namespace qzbp
