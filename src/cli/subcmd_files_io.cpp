/*
 * Moves whole files between disk and memory for the subcommands and turns failures of the file
 * steps into exceptions naming the path. The text, JSON and answer writers all end in
 * output_bytes_write, where directories are made and the target is truncated. Whatever can reject
 * an answer has to run before that call, since the old content is gone once the file is opened.
 */
#include "cli/subcmd_files_io.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/answer_decoders.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"
#include "toolkit/text.hpp"

namespace qzbp {

namespace fs = std::filesystem;

namespace {

// A stream can fail without setting errno, so 0 gets a general text. Callers clear errno before
// opening, or a leftover from an earlier call would be reported.
std::string reason() { return errno ? std::strerror(errno) : "I/O error"; }

}  // namespace

Bytes input_bytes_read(const std::string& path) {
    std::error_code ec;
    // On Linux a directory can be opened and fails only when read, so it is refused here. With
    // `ec` a missing path gives false and the open below reports it.
    if (fs::is_directory(path, ec)) throw FileError("cannot read " + path + ": Is a directory");
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileError("cannot read " + path + ": " + reason());
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw FileError("cannot read " + path + ": " + reason());
    return data;
}

std::string input_text_read(const std::string& path) {
    const Bytes data = input_bytes_read(path);
    std::string text = to_string(data);
    if (!is_valid_utf8(text)) throw DecodeError(path + ": not UTF-8 text");
    return text;
}

void output_bytes_write(const std::string& path, ByteView data) {
    const fs::path p(path);
    if (p.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(p.parent_path(), ec);
        if (ec) throw FileError("cannot create directory " + p.parent_path().string() + ": " + ec.message());
    }
    errno = 0;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) throw FileError("cannot write " + path + ": " + reason());
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Buffered data may be written out only at close, so the stream is tested again afterwards.
    out.close();
    if (!out) throw FileError("cannot write " + path + ": " + reason());
}

void output_text_write(const std::string& path, std::string_view text) {
    output_bytes_write(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string json_reindent(std::string_view json_text) { return json_str_dumps(json_text, 4, true); }

void output_json_show(const std::string& path, std::string_view json_text) {
    // An answer that is not JSON fails before anything is written.
    const std::string shown = json_reindent(json_text);
    output_text_write(path, json_text);
    print_notice(shown);
}

std::int64_t answer_json_write(const std::optional<DataObject>& answer, const ClientFailure& failure,
                               const std::string& path) {
    if (!answer) throw ClientError(failure);
    const std::int64_t status = record_status(*answer);
    const std::optional<std::string> json = record_text(*answer, "json");
    // A non-zero status leaves an existing file as it was, and so does status 0 without text.
    if (status == 0 && json && !json->empty()) output_text_write(path, *json);
    return status;
}

}  // namespace qzbp
