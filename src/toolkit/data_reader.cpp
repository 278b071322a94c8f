/*
 * Hands out a file's bytes in bounded pieces, either as stored or decrypted with AES. The AES
 * reader pulls fixed-size segments from an inner file reader, passes them through optional base64
 * decoding, decryption and an optional UTF-8 check, and parks the result in a buffer that serves
 * requests of any size. Failures surface as exceptions, while the end of the data is a null
 * result.
 */
#include "toolkit/data_reader.hpp"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include <fmt/format.h>

#include "toolkit/aes_ecb.hpp"
#include "toolkit/base64.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

std::optional<Bytes> DataReader::read(std::size_t) { throw NotImplemented("Not implement"); }
std::uint64_t DataReader::size() { throw NotImplemented("Not implement"); }
std::optional<Bytes> DataReader::read_all() { return read(static_cast<std::size_t>(size())); }

namespace {

// The returned stream lives as long as the reader, so the check carries on from piece to piece
// instead of judging each one alone.
std::optional<Utf8Stream> text_check(const std::optional<std::string>& encoding) {
    if (!encoding) return std::nullopt;
    require_utf8_encoding(*encoding);
    return Utf8Stream{};
}

}  // namespace

DataReaderFile::DataReaderFile(const std::filesystem::path& path, std::optional<std::string> encoding)
    : path_(path), text_(text_check(encoding)) {
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) throw FileError(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
    struct stat st {};
    // Opening a directory for reading can succeed, so it is turned away here.
    if (::fstat(::fileno(file_), &st) != 0 || S_ISDIR(st.st_mode)) {
        // Taken before fclose(), which may change errno. If fstat() failed, st is still zeroed, so
        // errno is the one used.
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        std::fclose(file_);
        file_ = nullptr;
        throw FileError(fmt::format("cannot read {}: {}", path.string(), std::strerror(err)));
    }
    file_size_ = static_cast<std::uint64_t>(st.st_size);
    remain_size_ = file_size_;
    print_info(fmt::format("{}: {} Bytes", path.filename().string(), file_size_));
}

DataReaderFile::~DataReaderFile() { close(); }

void DataReaderFile::close() noexcept {
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

std::optional<Bytes> DataReaderFile::read(std::size_t n, std::optional<std::uint64_t> offset) {
    if (!file_) throw FileError(fmt::format("{} is closed", path_.string()));
    if (offset) {
        // Any given offset moves, 0 included: rewinding must be possible.
        if (::fseeko(file_, static_cast<off_t>(*offset), SEEK_SET) != 0)
            throw FileError(fmt::format("cannot seek in {}: {}", path_.string(), std::strerror(errno)));
        // At offset 40 of a 100-byte file 60 bytes remain; at 150 the result is 0, where the
        // unsigned subtraction would wrap.
        remain_size_ = *offset < file_size_ ? file_size_ - *offset : 0;
    }
    if (n == 0 || remain_size_ == 0) return std::nullopt;
    Bytes out(static_cast<std::size_t>(std::min<std::uint64_t>(n, remain_size_)));
    const std::size_t got = std::fread(out.data(), 1, out.size(), file_);
    // A short count without a stream error is just the end of the file.
    if (got < out.size() && std::ferror(file_))
        throw FileError(fmt::format("cannot read {}: {}", path_.string(), std::strerror(errno)));
    out.resize(got);
    // A file that shrank since opening ends early.
    remain_size_ = got == 0 ? 0 : remain_size_ - got;
    if (got == 0) return std::nullopt;
    if (text_) {
        text_->feed(out);
        // Done along with the last piece, because the next call returns null before it gets this
        // far.
        if (remain_size_ == 0) text_->finish();
    }
    return out;
}

// Members initialise in declaration order, so the key is checked before file_ opens. file_ gets no
// encoding: its bytes are ciphertext, and text_ checks the decrypted ones.
DataReaderAes::DataReaderAes(const std::filesystem::path& path, ByteView key, bool use_base64,
                             std::optional<std::string> encoding)
    : aes_(std::make_unique<AesEcb>(key)), file_(path), use_base64_(use_base64), text_(text_check(encoding)) {}

DataReaderAes::~DataReaderAes() = default;

// An upper bound in base64 mode, where 24 characters still in the file yield 16 bytes. read_all()
// can therefore ask for this many and get everything.
std::uint64_t DataReaderAes::size() { return file_.size() + b64_.size() + plain_.size(); }

std::optional<Bytes> DataReaderAes::read(std::size_t n) {
    while (plain_.size() < n) {
        auto segment = file_.read(SEGMENT);
        if (!segment) {
            if (!b64_.empty())
                throw ValueError(fmt::format("invalid base64: the text ends with {} stray characters", b64_.size()));
            if (text_) text_->finish();
            break;
        }
        Bytes cipher;
        if (use_base64_) {
            if (b64_ended_) throw ValueError("invalid base64: text after the padding");
            b64_.push(*segment);
            // Only whole groups of four decode: of 10 characters 8 are taken and 2 wait for the
            // next segment. A full segment gives 12288 bytes, which is 768 whole AES blocks.
            const std::size_t take = b64_.size() / 4 * 4;
            const auto chars = b64_.peek().first(take);
            const std::string_view text(reinterpret_cast<const char*>(chars.data()), chars.size());
            cipher = base64_decode(text);
            // text is a view into b64_, so it is last used before the discard.
            b64_ended_ = !text.empty() && text.back() == '=';
            b64_.discard(take);
            if (can_print(LEVEL_DEBUG))
                print_debug(fmt::format("aes_data {}, b64_len {}, b64_data {}", cipher.size(), take, segment->size()));
        } else {
            cipher = std::move(*segment);
        }
        if (cipher.size() % AES_BLOCK != 0)
            throw ValueError(fmt::format("AES: ciphertext is not a whole number of {}-byte blocks", AES_BLOCK));
        aes_->decrypt(cipher.data(), cipher.data(), cipher.size());
        // Checked before buffering, so a piece that fails is never handed out.
        if (text_) text_->feed(cipher);
        plain_.push(cipher);
    }
    return plain_.read(n);
}

}  // namespace qzbp
