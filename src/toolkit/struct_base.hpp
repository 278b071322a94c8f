#pragma once
// StructBase: a fixed-size little-endian binary record. The layout is written
// as struct-style codes, blank separated or not: "B" (1-byte unsigned),
// "H" (2 bytes), "I" (4 bytes), "<n>s" (n-byte string); a leading "<" is
// accepted. Derived records pass their name, layout and field names:
//
//   struct OvisHead : StructBase {
//       OvisHead() : StructBase("ovis_head", "<B B H 6s", {"ver", "type", "len", "mac"}) {}
//   };
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/bytes.hpp"
#include "toolkit/data_object.hpp"

namespace qzbp {

class StructBase {
public:
    struct Field {
        std::string name;
        std::size_t width;  // bytes
        bool is_bytes;      // fixed byte string, else unsigned integer
    };

    // Throws ValueError for an unknown code or a name count that differs
    // from the number of fields.
    StructBase(std::string name, std::string_view layout, std::vector<std::string> names);
    virtual ~StructBase() = default;

    const std::string& name() const { return name_; }
    const std::vector<Field>& fields() const { return fields_; }
    std::size_t size() const { return size_; }

    // Decodes exactly size() bytes into a record: integers as int, strings as
    // bytes. Another length throws ValueError
    // "{name}: data size {length} mismatch! require {size}.".
    DataObject unpack(ByteView data) const;

    // Encodes a record: missing fields are zero; byte strings are cut or
    // zero-padded to their width; an integer outside its width throws
    // OverflowError.
    Bytes pack(const DataObject& record) const;

private:
    std::string name_;
    std::vector<Field> fields_;
    std::size_t size_ = 0;
};

}  // namespace qzbp
