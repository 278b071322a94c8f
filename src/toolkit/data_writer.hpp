#pragma once
// Data writers accept pieces of bytes and are flushed at the end;
// write_from() pumps a reader into a writer.
//
// Text encodings: "utf8" is the only encoding a writer accepts; with one set,
// each piece handed to write() must be valid UTF-8 text (ValueError
// otherwise) and is written unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "toolkit/bytes.hpp"
#include "toolkit/rbuffer.hpp"

namespace qzbp {

class AesEcb;
class DataReader;

class DataWriter {
public:
    virtual ~DataWriter() = default;
    // The base class has no sink: both fail with "Not implement!".
    virtual std::size_t write(ByteView data);
    virtual void flush();
    // While the reader has bytes left: write(reader.read(seg_len)); then flush().
    void write_from(DataReader& reader, std::size_t seg_len = 1024);
};

class DataWriterFile : public DataWriter {
public:
    // `mode`: "wb" truncates or creates, "ab+" appends ("ab", "wb+", "rb+" and
    // the text forms without "b" are accepted too). An encoding requires a
    // binary mode. With `create_pdir` the parent directories are created.
    explicit DataWriterFile(const std::filesystem::path& path, const std::string& mode = "wb",
                            std::optional<std::string> encoding = std::nullopt, bool create_pdir = true);
    ~DataWriterFile() override;
    DataWriterFile(const DataWriterFile&) = delete;
    DataWriterFile& operator=(const DataWriterFile&) = delete;

    std::size_t write(ByteView data) override { return write(data, std::nullopt); }
    // With an offset, first moves there from the start (append modes still
    // write at the end). Returns the number of bytes written.
    std::size_t write(ByteView data, std::optional<std::uint64_t> offset);
    void flush() override;
    // Closes the file and prints "close {name} {size} Bytes"; closing twice is harmless.
    void close();

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    bool check_text_ = false;
};

class DataWriterFunc : public DataWriter {
public:
    using Function = std::function<std::size_t(ByteView)>;
    explicit DataWriterFunc(Function function) : function_(std::move(function)) {}
    std::size_t write(ByteView data) override { return function_(data); }
    void flush() override {}

private:
    Function function_;
};

// Writes the AES file format:
//   1. the plain bytes, zero-padded to a multiple of 16 (nothing for an empty input);
//   2. encrypted with AES-ECB under the key (16, 24 or 32 bytes);
//   3. optionally as one standard base64 text ("=" padding, no line breaks).
// Data is processed in segments of 16384 bytes, and every base64 chunk but the
// last covers a multiple of 3 bytes, so the file is the same whatever the write
// sizes, and memory stays bounded by about two segments. The padding is added
// at flush(), so a flush in the middle of a stream ends one encrypted unit.
class DataWriterAes : public DataWriter {
public:
    static constexpr std::size_t SEGMENT = 1024 * 16;

    // A key of another length fails with "len(key)={n}"; the output file is
    // created (with its parent directories) only after the key was accepted.
    DataWriterAes(const std::filesystem::path& path, ByteView key, bool use_base64 = true,
                  std::optional<std::string> encoding = std::nullopt);
    ~DataWriterAes() override;

    std::size_t write(ByteView data) override;
    void flush() override;
    // flush(), then close the output file (which prints its close message).
    void close();

private:
    void encrypt_segment(ByteView plain);
    void emit_base64(bool final);

    std::unique_ptr<AesEcb> aes_;
    bool use_base64_;
    bool check_text_;
    RBuffer plain_;   // plain bytes short of a segment
    RBuffer cipher_;  // ciphertext not yet base64-encoded (0 to 2 bytes between writes)
    Bytes work_;      // one segment of ciphertext
    std::string text_;
    std::unique_ptr<DataWriterFile> file_;
};

}  // namespace qzbp
