#pragma once
// struct_base: fixed little-endian binary records of the device protocol.
//
// A record type is a layout (record name plus ordered fields) and a record is
// a layout with one value per field. Every header and payload record of the
// protocol is built from this one mechanism: a subclass only names its layout
// and adds typed accessors.
//
//   auto ack = struct_event_ack().unpack(payload.subspan(0, 4));
//   ack.get_int("status");          // by name
//   to_text(ack);                   // "evack(status=0)"
//
// Layouts are immutable and shared; copying a record copies its values only.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "toolkit/bytes.hpp"

namespace qzbp {

enum class FieldKind : std::uint8_t {
    Int,    // signed integer of `width` bytes
    UInt,   // unsigned integer of `width` bytes
    Bytes,  // byte string of exactly `width` bytes
};

struct FieldSpec {
    std::string name;
    FieldKind kind = FieldKind::UInt;
    std::size_t width = 1;  // bytes per value: 1, 2, 4 or 8 for integers
    std::size_t count = 1;  // integers only: > 1 (or `array`) makes a list of values
    bool array = false;     // a list even when count is 0 or 1

    std::size_t size() const noexcept { return kind == FieldKind::Bytes ? width : width * count; }
};

struct RecordLayout {
    std::string name;
    std::vector<FieldSpec> fields;
    std::size_t size = 0;  // sum of the field sizes

    RecordLayout(std::string name, std::vector<FieldSpec> fields);
    // Index of the field called `name`; throws KeyError when there is none.
    std::size_t index_of(std::string_view field) const;
};

// Shorthands for layout descriptions.
inline FieldSpec f_int(std::string name, std::size_t width) { return {std::move(name), FieldKind::Int, width}; }
inline FieldSpec f_uint(std::string name, std::size_t width) { return {std::move(name), FieldKind::UInt, width}; }
inline FieldSpec f_bytes(std::string name, std::size_t width) { return {std::move(name), FieldKind::Bytes, width}; }
inline FieldSpec f_uint_list(std::string name, std::size_t width, std::size_t count) {
    return {std::move(name), FieldKind::UInt, width, count, true};
}

// The value of one field: a signed or unsigned integer, a byte string, or a
// list of unsigned integers.
using FieldValue = std::variant<std::int64_t, std::uint64_t, Bytes, std::vector<std::uint64_t>>;

// One argument of pack(): an integer of any type or a byte string.
class PackValue {
public:
    template <typename T>
    requires std::is_integral_v<T> PackValue(T v)
    noexcept {  // NOLINT: implicit on purpose
        if constexpr (std::is_signed_v<T>) {
            negative_ = v < 0;
        }
        bits_ = static_cast<std::uint64_t>(v);
    }
    PackValue(ByteView bytes) noexcept : is_bytes_(true), bytes_(bytes) {}      // NOLINT
    PackValue(const Bytes& bytes) noexcept : is_bytes_(true), bytes_(bytes) {}  // NOLINT

    bool is_bytes() const noexcept { return is_bytes_; }
    bool negative() const noexcept { return negative_; }
    std::uint64_t bits() const noexcept { return bits_; }
    ByteView bytes() const noexcept { return bytes_; }
    std::string to_string() const;

private:
    bool is_bytes_ = false;
    bool negative_ = false;
    std::uint64_t bits_ = 0;
    ByteView bytes_;
};

class struct_base {
public:
    explicit struct_base(std::shared_ptr<const RecordLayout> layout);
    struct_base(std::string name, std::vector<FieldSpec> fields);

    const std::string& name() const noexcept { return layout_->name; }
    const std::vector<FieldSpec>& fields() const noexcept { return layout_->fields; }
    const std::shared_ptr<const RecordLayout>& layout() const noexcept { return layout_; }
    std::size_t size() const noexcept { return layout_->size; }

    // Reads every field from exactly size() bytes into this record. Any other
    // count throws ValueError "{name}: data size {n} mismatch! require {size}.".
    void load(ByteView data);
    // A copy of this record type holding the values read from `data`.
    struct_base unpack(ByteView data) const {
        struct_base r(*this);
        r.load(data);
        return r;
    }

    // Packs one value per field in layout order. Integers outside their
    // field's range throw RangeError and nothing is written; byte strings are
    // cut to the field width or filled with zero bytes; a list field takes a
    // byte string of its packed values.
    Bytes pack_values(std::span<const PackValue> values) const;
    Bytes pack_values(std::initializer_list<PackValue> values) const {
        return pack_values(std::span<const PackValue>(values.begin(), values.size()));
    }
    // Same, written to `out` (size() bytes).
    void pack_into(std::uint8_t* out, std::span<const PackValue> values) const;

    bool has_values() const noexcept { return !values_.empty(); }
    const FieldValue& get(std::string_view field) const;
    std::int64_t get_int(std::string_view field) const;    // integer fields
    std::uint64_t get_uint(std::string_view field) const;  // integer fields, as unsigned
    const Bytes& get_bytes(std::string_view field) const;
    const std::vector<std::uint64_t>& get_list(std::string_view field) const;
    const std::vector<FieldValue>& values() const noexcept { return values_; }

    // "name(field=value, ...)"; byte strings are shown as b'...' with escapes.
    std::string str() const;

protected:
    // Replaces the layout (records whose size depends on their data).
    void set_layout(std::shared_ptr<const RecordLayout> layout);

private:
    const FieldValue& value_at(std::string_view field) const;

    std::shared_ptr<const RecordLayout> layout_;
    std::vector<FieldValue> values_;
};

std::string to_text(const struct_base& record);
// Python-like byte-string literal: b'ab\x00'.
std::string bytes_repr(ByteView bytes);

// Helpers for subclasses: a record type that unpacks into its own type.
template <typename Self>
class struct_record : public struct_base {
public:
    using struct_base::struct_base;
    Self unpack(ByteView data) const {
        Self r(static_cast<const Self&>(*this));
        r.load(data);
        return r;
    }
};

// Little-endian stores and loads used by the codec's hot paths.
inline void store_le16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t load_le16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_le32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace qzbp
