/*
 * Turns byte records into typed values and back, driven by a shared table of fields. Loading walks
 * the fields in order with one moving pointer, and its values stay in the record for lookup by
 * name or for printing. Packing takes its values from the caller instead and leaves the stored
 * ones alone. Integer widths are tested once, when a layout is built, and the integer helpers rely
 * on that. A lookup by name finds the field's index in the layout and uses the same index for the
 * value.
 */
#include "protocol/struct_base.hpp"

#include <cstring>

#include <fmt/format.h>

#include "toolkit/errors.hpp"

namespace qzbp {

namespace {

// Starts at the highest byte, so each shift moves the earlier ones up: the bytes 34 12 give 0x12,
// then 0x1234. The upper bits of a narrow value stay zero, so a signed field needs sign_extend
// afterwards.
std::uint64_t load_le(const std::uint8_t* p, std::size_t width) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

// Writes the low `width` bytes and silently drops the rest, so the value must have passed fits()
// first. A negative number arrives as 64-bit two's complement: -2 in one byte becomes 0xfe.
void store_le(std::uint8_t* p, std::uint64_t v, std::size_t width) noexcept {
    for (std::size_t i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Flipping the sign bit and then subtracting it copies it upwards: for one byte, 0xfe ^ 0x80 is
// 0x7e, and less 0x80 that is -2, while 0x05 comes back as 5. Eight bytes already fill the result
// and return early.
std::int64_t sign_extend(std::uint64_t v, std::size_t width) noexcept {
    if (width >= 8) return static_cast<std::int64_t>(v);
    const unsigned bits = static_cast<unsigned>(width * 8);
    const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
    return static_cast<std::int64_t>((v ^ sign) - sign);
}

// Whether `v` fits an integer field of `width` bytes.
bool fits(const PackValue& v, FieldKind kind, std::size_t width) noexcept {
    const unsigned bits = static_cast<unsigned>(width * 8);
    if (kind == FieldKind::UInt) {
        if (v.negative()) return false;
        // The 64-bit test must come first, because shifting a 64-bit one by 64 is undefined.
        return bits >= 64 || v.bits() < (std::uint64_t{1} << bits);
    }
    // Signed field.
    if (v.negative()) {
        // The bits were sign-extended when the PackValue was built, so the cast gives the number
        // back. A one-byte field then takes values down to -128.
        const auto s = static_cast<std::int64_t>(v.bits());
        return bits >= 64 || s >= -(std::int64_t{1} << (bits - 1));
    }
    // A non-negative number can still be too large for a signed field: one byte stops at 127,
    // eight bytes at INT64_MAX.
    if (bits >= 64) return v.bits() <= static_cast<std::uint64_t>(INT64_MAX);
    return v.bits() < (std::uint64_t{1} << (bits - 1));
}

// Byte strings may have any width. For integers, a width of 0 would make sign_extend shift by a
// huge count, and one above 8 would not fit the 64-bit values.
void check_width(const FieldSpec& f) {
    if (f.kind != FieldKind::Bytes && f.width != 1 && f.width != 2 && f.width != 4 && f.width != 8)
        throw ValueError(fmt::format("field {}: integer width {} is not 1, 2, 4 or 8", f.name, f.width));
}

}  // namespace

std::string PackValue::to_string() const {
    if (is_bytes_) return bytes_repr(bytes_);
    if (negative_) return std::to_string(static_cast<std::int64_t>(bits_));
    return std::to_string(bits_);
}

RecordLayout::RecordLayout(std::string name_, std::vector<FieldSpec> fields_)
    : name(std::move(name_)), fields(std::move(fields_)) {
    // Loops over the member, since the parameter has been moved from by now. A 4-byte integer and
    // a 12-byte string bring `size` to 16.
    for (const auto& f : fields) {
        check_width(f);
        size += f.size();
    }
}

// A linear search in layout order; of two fields with the same name, the first is found.
std::size_t RecordLayout::index_of(std::string_view field) const {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == field) return i;
    throw KeyError(fmt::format("{}: no field {}", name, field));
}

// The layout must not be null, since the methods dereference it directly.
struct_base::struct_base(std::shared_ptr<const RecordLayout> layout) : layout_(std::move(layout)) {}

struct_base::struct_base(std::string name, std::vector<FieldSpec> fields)
    : layout_(std::make_shared<const RecordLayout>(std::move(name), std::move(fields))) {}

// The old values must go too: they are matched to fields by position, so they would show up under
// the new layout's names.
void struct_base::set_layout(std::shared_ptr<const RecordLayout> layout) {
    layout_ = std::move(layout);
    values_.clear();
}

void struct_base::load(ByteView data) {
    const auto& lay = *layout_;
    // Tested before the old values are cleared, so a wrong size leaves the record as it was, and
    // the reads below stay within `data`.
    if (data.size() != lay.size)
        throw ValueError(fmt::format("{}: data size {} mismatch! require {}.", lay.name, data.size(), lay.size));
    values_.clear();
    values_.reserve(lay.fields.size());
    const std::uint8_t* p = data.data();
    for (const auto& f : lay.fields) {
        switch (f.kind) {
            case FieldKind::Bytes: values_.emplace_back(Bytes(p, p + f.width)); break;
            case FieldKind::Int:
            case FieldKind::UInt:
                if (f.array || f.count != 1) {
                    std::vector<std::uint64_t> list(f.count);
                    // List items are stored unsigned and without sign extension, so a byte 0xff is
                    // kept as 255. A count of 0 gives an empty list and takes no bytes.
                    for (std::size_t i = 0; i < f.count; ++i) list[i] = load_le(p + i * f.width, f.width);
                    values_.emplace_back(std::move(list));
                } else if (f.kind == FieldKind::Int) {
                    values_.emplace_back(sign_extend(load_le(p, f.width), f.width));
                } else {
                    values_.emplace_back(load_le(p, f.width));
                }
                break;
        }
        p += f.size();
    }
}

void struct_base::pack_into(std::uint8_t* out, std::span<const PackValue> values) const {
    const auto& lay = *layout_;
    if (values.size() != lay.fields.size())
        throw ValueError(fmt::format("{}: pack takes {} values, {} given", lay.name, lay.fields.size(), values.size()));
    // Validate everything first so that a failure writes nothing.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto& f = lay.fields[i];
        const auto& v = values[i];
        // A PackValue holds a single integer, so a list has to come as bytes that the caller has
        // already packed in little-endian order.
        const bool list = f.array || f.count != 1;
        if (f.kind == FieldKind::Bytes || list) {
            if (!v.is_bytes()) throw TypeError(fmt::format("{}.{}: a byte string is required", lay.name, f.name));
        } else {
            if (v.is_bytes()) throw TypeError(fmt::format("{}.{}: an integer is required", lay.name, f.name));
            if (!fits(v, f.kind, f.width))
                throw RangeError(fmt::format("{}.{}: value {} out of range for {} {}-byte field", lay.name, f.name,
                                             v.to_string(), f.kind == FieldKind::Int ? "a signed" : "an unsigned",
                                             f.width));
        }
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto& f = lay.fields[i];
        const auto& v = values[i];
        const std::size_t n = f.size();
        if (v.is_bytes()) {
            // For a width of 4, two given bytes are copied and two zeros added; of six given
            // bytes, four are copied and two dropped. An empty string skips memcpy, as its pointer
            // may be null.
            const std::size_t take = std::min(n, v.bytes().size());
            if (take) std::memcpy(out, v.bytes().data(), take);
            if (take < n) std::memset(out + take, 0, n - take);
        } else {
            store_le(out, v.bits(), f.width);
        }
        out += n;
    }
}

Bytes struct_base::pack_values(std::span<const PackValue> values) const {
    Bytes out(layout_->size);
    pack_into(out.data(), values);
    return out;
}

const FieldValue& struct_base::value_at(std::string_view field) const {
    const std::size_t i = layout_->index_of(field);
    // Reached when the name is known but the record has not been loaded, or has lost its values to
    // set_layout.
    if (i >= values_.size()) throw KeyError(fmt::format("{}: field {} holds no value", layout_->name, field));
    return values_[i];
}

const FieldValue& struct_base::get(std::string_view field) const { return value_at(field); }

std::int64_t struct_base::get_int(std::string_view field) const {
    const auto& v = value_at(field);
    if (const auto* s = std::get_if<std::int64_t>(&v)) return *s;
    // A value above INT64_MAX turns negative here.
    if (const auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<std::int64_t>(*u);
    throw TypeError(fmt::format("{}.{} is not an integer", layout_->name, field));
}

// Casting back restores the exact bits of an unsigned field, even above INT64_MAX; a signed -1
// comes out as 2^64 - 1.
std::uint64_t struct_base::get_uint(std::string_view field) const { return static_cast<std::uint64_t>(get_int(field)); }

const Bytes& struct_base::get_bytes(std::string_view field) const {
    const auto& v = value_at(field);
    if (const auto* b = std::get_if<Bytes>(&v)) return *b;
    throw TypeError(fmt::format("{}.{} is not a byte string", layout_->name, field));
}

const std::vector<std::uint64_t>& struct_base::get_list(std::string_view field) const {
    const auto& v = value_at(field);
    if (const auto* l = std::get_if<std::vector<std::uint64_t>>(&v)) return *l;
    throw TypeError(fmt::format("{}.{} is not a list", layout_->name, field));
}

std::string bytes_repr(ByteView bytes) {
    std::string out = "b'";
    for (const std::uint8_t c : bytes) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Printable ASCII is copied as it is, and other bytes become two hex digits, such
                // as \x00 or \x80, so the text is plain ASCII whatever the input.
                if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
                else out += fmt::format("\\x{:02x}", c);
        }
    }
    out += '\'';
    return out;
}

std::string struct_base::str() const {
    std::string out = layout_->name + "(";
    const auto& fields = layout_->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += fields[i].name;
        out += '=';
        // A record without values prints None for its fields instead of throwing, so it can be
        // logged before a load.
        if (i >= values_.size()) {
            out += "None";
            continue;
        }
        std::visit(
            [&out](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, Bytes>) {
                    out += bytes_repr(v);
                } else if constexpr (std::is_same_v<T, std::vector<std::uint64_t>>) {
                    out += '[';
                    for (std::size_t k = 0; k < v.size(); ++k) {
                        if (k) out += ", ";
                        out += std::to_string(v[k]);
                    }
                    out += ']';
                } else {
                    out += std::to_string(v);
                }
            },
            values_[i]);
    }
    out += ')';
    return out;
}

std::string to_text(const struct_base& record) { return record.str(); }

}  // namespace qzbp
