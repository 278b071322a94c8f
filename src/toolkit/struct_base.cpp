/*
 * Turns a layout string into a list of field widths once, in the constructor; unpack and pack then
 * walk that list in the same order, so they agree on the offsets. Fields follow each other without
 * padding. Integers are built and split by shifts, which keeps the least significant byte first on
 * any host.
 */
#include "toolkit/struct_base.hpp"

#include <fmt/format.h>

#include "toolkit/errors.hpp"

namespace qzbp {

StructBase::StructBase(std::string name, std::string_view layout, std::vector<std::string> names)
    : name_(std::move(name)) {
    std::size_t i = 0, count = 0;
    if (!layout.empty() && layout[0] == '<') i = 1;
    while (i < layout.size()) {
        const char c = layout[i];
        if (c == ' ') {
            ++i;
            continue;
        }
        // The digits before a code: "6s" is one field of 6 bytes, a bare "s" is 1 byte wide. On
        // integers a count is refused, so two "H" fields are written "H H", not "2H".
        std::size_t n = 0;
        bool has_n = false;
        while (i < layout.size() && layout[i] >= '0' && layout[i] <= '9') {
            n = n * 10 + static_cast<std::size_t>(layout[i++] - '0');
            has_n = true;
        }
        if (i >= layout.size()) throw ValueError(fmt::format("{}: bad layout '{}'", name_, layout));
        const char code = layout[i++];
        Field f;
        if (code == 's') {
            f = {"", has_n ? n : 1, true};
        } else if (!has_n && (code == 'B' || code == 'H' || code == 'I')) {
            f = {"", code == 'B' ? 1u : code == 'H' ? 2u : 4u, false};
        } else {
            throw ValueError(fmt::format("{}: bad layout '{}'", name_, layout));
        }
        // Surplus fields stay unnamed for the moment; the count check after the loop rejects them,
        // and surplus names too.
        if (count < names.size()) f.name = names[count];
        ++count;
        size_ += f.width;
        fields_.push_back(std::move(f));
    }
    if (count != names.size()) throw ValueError(fmt::format("{}: {} fields but {} names", name_, count, names.size()));
}

DataObject StructBase::unpack(ByteView data) const {
    if (data.size() != size_)
        throw ValueError(fmt::format("{}: data size {} mismatch! require {}.", name_, data.size(), size_));
    DataObject out;
    std::size_t pos = 0;
    for (const auto& f : fields_) {
        if (f.is_bytes) {
            out.set(f.name, Bytes(data.begin() + static_cast<std::ptrdiff_t>(pos),
                                  data.begin() + static_cast<std::ptrdiff_t>(pos + f.width)));
        } else {
            std::uint32_t v = 0;
            // Bytes 34 12 in an "H" field give 0x34 | 0x12 << 8 = 0x1234.
            for (std::size_t k = 0; k < f.width; ++k) v |= static_cast<std::uint32_t>(data[pos + k]) << (8 * k);
            out.set(f.name, v);
        }
        pos += f.width;
    }
    return out;
}

Bytes StructBase::pack(const DataObject& record) const {
    Bytes out;
    out.reserve(size_);
    for (const auto& f : fields_) {
        const Value& v = record.attr(f.name);
        if (f.is_bytes) {
            Bytes b;
            if (v.is_bytes()) b = v.as_bytes();
            else if (v.is_str()) b = to_bytes(v.as_str());
            else if (!v.is_null()) throw TypeError(fmt::format("{}.{}: expected bytes", name_, f.name));
            // For width 6, a 4-byte value gets two zeros at the end and an 8-byte one loses its
            // last two; null starts empty and becomes all zeros.
            b.resize(f.width, 0);
            out.insert(out.end(), b.begin(), b.end());
        } else {
            const std::int64_t n = v.is_null() ? 0 : v.as_int();
            // Computed in 64 bits, since 1 << 32 for a 4-byte field would not fit in 32. The
            // limits are 255, 65535 and 4294967295.
            const std::int64_t max = (std::int64_t{1} << (8 * f.width)) - 1;
            if (n < 0 || n > max)
                throw OverflowError(fmt::format("{}.{}: {} does not fit in {} bytes", name_, f.name, n, f.width));
            for (std::size_t k = 0; k < f.width; ++k) out.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
        }
    }
    return out;
}

}  // namespace qzbp
