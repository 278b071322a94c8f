#pragma once
// Decoders of answer payloads: each takes the bytes that follow the 12 header
// bytes (trailer excluded) and gives a DataObject with the fields named
// below. They run after the status was accepted as 0.
//
//   unpack_status         status
//   unpack_json           status, json   (uint32 status, string)
//   unpack_csv            status, csv    (uint32 status, string)
//   unpack_bytes          status, length, data   (uint32 status, uint16 n, n bytes)
//   unpack_bytes_uint32   status, length, data   (uint32 status, uint32 n, n bytes)
//
// A string that is empty reads as absent (null); `data` is absent when fewer
// than n bytes follow. A string without its terminating zero byte is taken
// up to the end of the payload.
#include <functional>

#include "toolkit/bytes.hpp"
#include "toolkit/data_object.hpp"
#include "toolkit/json.hpp"  // bytes_to_str

namespace qzbp {

using AnswerDecoder = std::function<DataObject(ByteView payload)>;

DataObject unpack_status(ByteView payload);
DataObject unpack_json(ByteView payload);
DataObject unpack_csv(ByteView payload);
DataObject unpack_bytes(ByteView payload);
DataObject unpack_bytes_uint32(ByteView payload);

// The text field of a decoded record, or absent when it is missing or null.
std::optional<std::string> record_text(const DataObject& record, std::string_view field);
// The status field of a decoded record (a record without one counts as -1).
std::int64_t record_status(const DataObject& record);

}  // namespace qzbp
