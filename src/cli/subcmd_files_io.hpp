#pragma once
// The file steps that many subcommands share: reading an input file whole,
// writing an output file (created or truncated, parent directories made),
// and showing a device's JSON answer re-indented.
//
//   const std::string conf = input_text_read(args.get_str("file"));
//   ... request ...
//   output_json_show(args.get_str("output"), *answer);  // file as sent, NOTICE re-indented
//
// Every failure is a FileError (or DecodeError for text that is not UTF-8)
// naming the path and the reason, so the runner's report says what to fix.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/client_guard.hpp"
#include "toolkit/bytes.hpp"
#include "toolkit/data_object.hpp"

namespace qzbp {

// The bytes of a file, unchanged.
Bytes input_bytes_read(const std::string& path);
// The text of a file: its bytes, which must be valid UTF-8.
std::string input_text_read(const std::string& path);

// Creates or truncates `path` (with its parent directories) and writes the data.
void output_bytes_write(const std::string& path, ByteView data);
void output_text_write(const std::string& path, std::string_view text);

// JSON text re-indented by 4 with non-ASCII characters escaped.
std::string json_reindent(std::string_view json_text);
// Writes `json_text` to `path` as it came, then shows it re-indented as
// NOTICE. Text that is not JSON fails (ValueError) before the file is touched.
void output_json_show(const std::string& path, std::string_view json_text);

// An answer record with `status` and `json`: the JSON text goes to `path`
// when the status is 0 and the text is not empty. Gives the status; without
// a record, fails with the client's `failure` (ClientError).
std::int64_t answer_json_write(const std::optional<DataObject>& answer, const ClientFailure& failure,
                               const std::string& path);

}  // namespace qzbp
