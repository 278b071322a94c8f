/*
 * Writes byte pieces to a file, either unchanged or as zero-padded AES ciphertext with optional
 * base64. The AES writer gathers input into whole segments, encrypts each one and passes the
 * result to an inner file writer, carrying over what does not yet fill a segment or a base64
 * group. Only flush() pads and emits those leftovers, so it has to follow the last write; close()
 * and the destructor see to that.
 */
#include "toolkit/data_writer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "toolkit/aes_ecb.hpp"
#include "toolkit/base64.hpp"
#include "toolkit/byte_order.hpp"
#include "toolkit/data_reader.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/text.hpp"

namespace qzbp {

std::size_t DataWriter::write(ByteView) { throw NotImplemented("Not implement!"); }
void DataWriter::flush() { throw NotImplemented("Not implement!"); }

void DataWriter::write_from(DataReader& reader, std::size_t seg_len) {
    // A zero length would never make progress.
    if (seg_len == 0) throw ValueError("write_from: seg_len must be positive");
    // An empty reader skips the loop but still gets the flush. With an AES writer each call ends
    // in its own padding, so two 10-byte sources become two 16-byte blocks.
    while (reader.size() != 0) {
        const auto piece = reader.read(seg_len);
        if (!piece) break;  // the source ended earlier than it announced
        write(*piece);
    }
    flush();
}

namespace {

bool check_text(const std::optional<std::string>& encoding) {
    if (encoding) require_utf8_encoding(*encoding);
    return encoding.has_value();
}

// Judges each piece alone, so a character split over two writes is refused, even though the joined
// bytes would be valid.
void require_text(ByteView data) {
    if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())))
        throw ValueError("text to write is not valid UTF-8");
}

}  // namespace

DataWriterFile::DataWriterFile(const std::filesystem::path& path, const std::string& mode,
                               std::optional<std::string> encoding, bool create_pdir)
    : path_(path), check_text_(check_text(encoding)) {
    static constexpr std::array<std::string_view, 12> kModes = {"wb",  "ab",  "ab+", "a+b", "wb+", "w+b",
                                                                "rb+", "r+b", "w",   "a",   "a+",  "w+"};
    // Read-only modes are not in the list. This and the encoding check come before any directory
    // or file is created.
    if (std::find(kModes.begin(), kModes.end(), mode) == kModes.end())
        throw ValueError(fmt::format("invalid file mode: '{}'", mode));
    if (encoding && mode.find('b') == std::string::npos) throw ValueError("an encoding requires a binary file mode");
    // A bare file name has no parent, and creating an empty path would fail.
    if (create_pdir && path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) throw FileError(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
    }
    file_ = std::fopen(path.c_str(), mode.c_str());
    if (!file_) throw FileError(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
}

// An exception leaving a destructor would end the program, so a failed close is only printed. Call
// close() directly to get the error.
DataWriterFile::~DataWriterFile() {
    try {
        close();
    } catch (const std::exception& e) {
        print_error(e.what());
    }
}

std::size_t DataWriterFile::write(ByteView data, std::optional<std::uint64_t> offset) {
    if (!file_) throw FileError(fmt::format("{} is closed", path_.string()));
    if (check_text_) require_text(data);
    if (offset && ::fseeko(file_, static_cast<off_t>(*offset), SEEK_SET) != 0)
        throw FileError(fmt::format("cannot seek in {}: {}", path_.string(), std::strerror(errno)));
    const std::size_t n = std::fwrite(data.data(), 1, data.size(), file_);
    // The stream buffers, so a full count does not mean the bytes reached the file; a full disk
    // may show up only in flush() or close().
    if (n != data.size()) throw FileError(fmt::format("cannot write {}: {}", path_.string(), std::strerror(errno)));
    return n;
}

void DataWriterFile::flush() {
    if (file_ && std::fflush(file_) != 0)
        throw FileError(fmt::format("cannot write {}: {}", path_.string(), std::strerror(errno)));
}

void DataWriterFile::close() {
    if (!file_) return;
    std::FILE* f = file_;
    // Cleared first, so that a close that throws is not tried again on the same handle by the
    // destructor.
    file_ = nullptr;
    // Buffered bytes must be out before fstat(), or the reported size would be too small. That
    // size is the whole file's: appending 20 bytes to 100 reports 120.
    const bool flushed = std::fflush(f) == 0;
    struct stat st {};
    const long long size = ::fstat(::fileno(f), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    // Runs even after a failed flush, so the handle is released either way.
    const bool closed = std::fclose(f) == 0;
    if (!flushed || !closed) throw FileError(fmt::format("cannot write {}: {}", path_.string(), std::strerror(errno)));
    print_info(fmt::format("close {} {} Bytes", path_.filename().string(), size));
}

DataWriterAes::DataWriterAes(const std::filesystem::path& path, ByteView key, bool use_base64,
                             std::optional<std::string> encoding)
    : use_base64_(use_base64), check_text_(check_text(encoding)) {
    if (can_print(LEVEL_DEBUG)) print_debug(fmt::format("len(key)={}", key.size()));
    aes_ = std::make_unique<AesEcb>(key);
    file_ = std::make_unique<DataWriterFile>(path, "wb");
}

DataWriterAes::~DataWriterAes() {
    try {
        close();
    } catch (const std::exception& e) {
        print_error(e.what());
    }
}

// Expects whole AES blocks; write() passes exactly one segment each time, and flush() handles the
// padded tail itself.
void DataWriterAes::encrypt_segment(ByteView plain) {
    work_.resize(plain.size());
    aes_->encrypt(plain.data(), work_.data(), plain.size());
    if (!use_base64_) {
        if (can_print(LEVEL_DEBUG)) print_debug(fmt::format("aes_data {}", work_.size()));
        file_->write(work_);
        return;
    }
    cipher_.push(work_);
    emit_base64(false);
}

// Encodes the ciphertext buffer: all of it at the end, otherwise the largest
// multiple of 3 bytes, so that no "=" padding lands in the middle of the text.
void DataWriterAes::emit_base64(bool final) {
    // The first 16384-byte segment encodes 16383 bytes and leaves 1, the second leaves 2, and the
    // third comes out even at 16386.
    const std::size_t take = final ? cipher_.size() : cipher_.size() / 3 * 3;
    text_.clear();
    base64_encode_append(cipher_.peek().first(take), text_);
    cipher_.discard(take);
    if (can_print(LEVEL_DEBUG)) {
        if (final) print_debug(fmt::format("b64_len {}, b64_data {}", take, text_.size()));
        else print_debug(fmt::format("aes_data {}, b64_len {}, b64_data {}", work_.size(), take, text_.size()));
    }
    // The final text stays in text_ for flush() to write.
    if (!final) file_->write(ByteView(reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()));
}

// Returns the count of plain bytes accepted, some of which may still be buffered, not the size of
// the output.
std::size_t DataWriterAes::write(ByteView data) {
    if (!file_) throw FileError("AES writer is closed");
    if (check_text_) require_text(data);
    const std::size_t total = data.size();
    // Complete a segment begun by earlier writes, then take whole segments
    // straight from the caller's bytes; only a short tail is kept. Every
    // whole segment is processed now, so the buffer never exceeds one.
    if (!plain_.empty()) {
        // With 16000 bytes held, a write of 1000 adds 384 to fill the segment, and the other 616
        // go on below.
        const std::size_t fill = std::min(SEGMENT - plain_.size(), data.size());
        plain_.push(data.first(fill));
        data = data.subspan(fill);
        // Still short of a segment means fill took all of data, so nothing is left to handle.
        if (plain_.size() < SEGMENT) return total;
        encrypt_segment(plain_.peek());
        plain_.clear();
    }
    while (data.size() >= SEGMENT) {
        encrypt_segment(data.first(SEGMENT));
        data = data.subspan(SEGMENT);
    }
    plain_.push(data);
    return total;
}

void DataWriterAes::flush() {
    if (!file_) return;
    ByteView out;
    if (!plain_.empty()) {
        const std::size_t n = plain_.size();
        // 20 bytes need 12 more; for 32 the outer remainder turns 16 into 0, so no extra block is
        // added.
        const std::size_t pad = (AES_BLOCK - n % AES_BLOCK) % AES_BLOCK;
        if (pad && can_print(LEVEL_DEBUG)) print_debug(fmt::format("{} + {}", n, pad));
        work_.assign(plain_.peek().begin(), plain_.peek().end());
        work_.resize(n + pad, 0);
        // Emptied once copied, so a second flush() does not write the same tail again.
        plain_.clear();
        aes_->encrypt(work_.data(), work_.data(), work_.size());
        if (use_base64_) cipher_.push(work_);
        else out = work_;
    }
    // Can hold bytes even when plain_ was empty: after exactly 16384 bytes of input, one
    // ciphertext byte still waits here for its padded group.
    if (use_base64_ && !cipher_.empty()) {
        emit_base64(true);
        out = ByteView(reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size());
    }
    if (!out.empty()) {
        if (can_print(LEVEL_DEBUG)) print_debug(fmt::format("len {}", out.size()));
        // out views work_ or text_, so neither may change before this write.
        file_->write(out);
    }
    file_->flush();
}

void DataWriterAes::close() {
    if (!file_) return;
    try {
        flush();
    } catch (...) {
        // Leaves file_ null, so the destructor's own close() does not repeat the failed flush.
        file_.reset();  // the file writer still closes and reports
        throw;
    }
    // Called explicitly so that a failure reaches the caller; the file writer's destructor would
    // only print it.
    file_->close();
    file_.reset();
}

}  // namespace qzbp
