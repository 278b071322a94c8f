#pragma once
// Data readers hand out a source's bytes in pieces and say how much is left.
//
//   DataReaderFile r("image.bin");           // prints "image.bin: 1234 Bytes"
//   while (auto piece = r.read(4096)) ...    // null at the end, never an empty piece
//
// Text encodings: text in files is UTF-8, so "utf8" is the only encoding a
// reader accepts; with one set, the bytes handed out are checked to be valid
// UTF-8 (DecodeError otherwise) and are returned unchanged, as text bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "toolkit/byte_order.hpp"
#include "toolkit/bytes.hpp"
#include "toolkit/rbuffer.hpp"

namespace qzbp {

class AesEcb;

class DataReader {
public:
    virtual ~DataReader() = default;
    // Up to n bytes; null when n is 0 or nothing is left. The base class has
    // no source and fails with "Not implement".
    virtual std::optional<Bytes> read(std::size_t n);
    // Bytes left; the base class fails with "Not implement".
    virtual std::uint64_t size();
    std::optional<Bytes> read_all();
};

class DataReaderFile : public DataReader {
public:
    // The file must exist (FileError before anything is printed); prints
    // "{name}: {size} Bytes" as information.
    explicit DataReaderFile(const std::filesystem::path& path, std::optional<std::string> encoding = std::nullopt);
    ~DataReaderFile() override;
    DataReaderFile(const DataReaderFile&) = delete;
    DataReaderFile& operator=(const DataReaderFile&) = delete;

    std::optional<Bytes> read(std::size_t n) override { return read(n, std::nullopt); }
    // With an offset, first moves there from the start (an offset past the end
    // leaves nothing to read).
    std::optional<Bytes> read(std::size_t n, std::optional<std::uint64_t> offset);
    std::uint64_t size() override { return remain_size_; }
    // Closing twice is harmless.
    void close() noexcept;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::uint64_t file_size() const noexcept { return file_size_; }

private:
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    std::uint64_t file_size_ = 0;
    std::uint64_t remain_size_ = 0;
    std::optional<Utf8Stream> text_;
};

// Reads a file in the AES file format (see DataWriterAes): the plain bytes
// followed by the 0 to 15 zero bytes of padding, which are kept.
class DataReaderAes : public DataReader {
public:
    static constexpr std::size_t SEGMENT = 1024 * 16;

    // A key of a length other than 16, 24 or 32 fails ("len(key)={n}") before
    // the file is opened.
    DataReaderAes(const std::filesystem::path& path, ByteView key, bool use_base64 = true,
                  std::optional<std::string> encoding = std::nullopt);
    ~DataReaderAes() override;

    // Up to n plain bytes, null at the end. Text that is not valid base64,
    // base64 cut short, or ciphertext that is not whole 16-byte blocks fails
    // with ValueError.
    std::optional<Bytes> read(std::size_t n) override;
    // Bytes not yet read from the file plus bytes decoded but not handed out;
    // 0 only at the very end.
    std::uint64_t size() override;
    void close() noexcept { file_.close(); }

private:
    std::unique_ptr<AesEcb> aes_;
    DataReaderFile file_;
    bool use_base64_;
    bool b64_ended_ = false;  // "=" padding seen: the text must end there
    RBuffer b64_;             // base64 text not yet decoded
    RBuffer plain_;           // decrypted bytes not yet handed out
    std::optional<Utf8Stream> text_;
};

}  // namespace qzbp
