/*
 * Decodes answer payloads by reading them front to back through an RBuffer and storing the fields
 * in a DataObject. Each decoder starts with the status, so the helpers that follow depend on those
 * four bytes being consumed first. A missing status throws, while missing text or data only leaves
 * a null or absent field for the caller to test.
 */
#include "client/answer_decoders.hpp"

#include "toolkit/errors.hpp"
#include "toolkit/rbuffer.hpp"

namespace qzbp {

namespace {

std::uint32_t read_status(RBuffer& rb) {
    const auto status = rb.read_uint32();
    if (!status) throw ValueError("answer: data size " + std::to_string(rb.size()) + " mismatch! require 4.");
    return *status;
}

// A zero-terminated string; the rest of the payload when the terminator is
// missing; null when empty.
Value read_string(RBuffer& rb) {
    // The terminated form is tried first; read_all() is the fallback for a payload that ends
    // without the zero byte.
    if (auto s = rb.read_str()) return Value(std::move(*s));
    auto rest = rb.read_all();
    if (!rest) return Value();
    std::string text = bytes_to_str(*rest);
    if (text.empty()) return Value();
    return Value(std::move(text));
}

DataObject status_and_text(ByteView payload, std::string_view field) {
    RBuffer rb(payload);
    DataObject rec;
    rec.set("status", Value(read_status(rb)));
    rec.set(field, read_string(rb));
    return rec;
}

// Shared by the two length-prefixed layouts, which differ only in the width of the length that
// read_length takes.
template <typename LengthReader>
DataObject status_length_data(ByteView payload, LengthReader read_length) {
    RBuffer rb(payload);
    DataObject rec;
    rec.set("status", Value(read_status(rb)));
    const auto n = read_length(rb);
    // The length is stored even when the data turns out short, so a caller can report how many
    // bytes were announced.
    rec.set("length", n ? Value(*n) : Value());
    if (n) {
        if (auto data = rb.read_len(*n)) rec.set("data", Value(std::move(*data)));
    }
    return rec;
}

}  // namespace

DataObject unpack_status(ByteView payload) {
    RBuffer rb(payload);
    DataObject rec;
    rec.set("status", Value(read_status(rb)));
    return rec;
}

DataObject unpack_json(ByteView payload) { return status_and_text(payload, "json"); }

DataObject unpack_csv(ByteView payload) { return status_and_text(payload, "csv"); }

DataObject unpack_bytes(ByteView payload) {
    return status_length_data(payload, [](RBuffer& rb) { return rb.read_uint16(); });
}

DataObject unpack_bytes_uint32(ByteView payload) {
    return status_length_data(payload, [](RBuffer& rb) { return rb.read_uint32(); });
}

std::optional<std::string> record_text(const DataObject& record, std::string_view field) {
    const Value& v = record.attr(field);
    if (!v.is_str()) return std::nullopt;
    return v.as_str();
}

// Callers compare the result with 0, so -1 makes a record without an integer status count as a
// failure.
std::int64_t record_status(const DataObject& record) {
    const Value& v = record.attr("status");
    return v.is_int() ? v.as_int() : -1;
}

}  // namespace qzbp
