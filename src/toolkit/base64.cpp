#include "toolkit/base64.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "toolkit/errors.hpp"

namespace qzbp {

namespace {

// Largest input piece handed to OpenSSL at once: its lengths are ints.
constexpr std::size_t kEncodePiece = std::size_t{3} << 28;

bool in_alphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

void base64_encode_append(ByteView bytes, std::string& out) {
    while (!bytes.empty()) {
        const auto piece = bytes.first(std::min(bytes.size(), kEncodePiece));
        const std::size_t at = out.size();
        const std::size_t chars = (piece.size() + 2) / 3 * 4;
        out.resize(at + chars + 1);  // EVP_EncodeBlock writes a terminating NUL
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), piece.data(),
                                      static_cast<int>(piece.size()));
        out.resize(at + static_cast<std::size_t>(n));
        bytes = bytes.subspan(piece.size());
    }
}

std::string base64_encode(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    base64_encode_append(bytes, out);
    return out;
}

Bytes base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        throw ValueError(fmt::format("invalid base64: length {} is not a multiple of 4", text.size()));
    // EVP_DecodeBlock skips surrounding whitespace and counts "=" as zero
    // bytes, so the text is checked here and the padding taken off below.
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - pad; ++i) {
        if (!in_alphabet(static_cast<unsigned char>(text[i])))
            throw ValueError(fmt::format("invalid base64: unexpected character at position {}", i));
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    // Pieces of whole quads keep OpenSSL's int lengths in range.
    constexpr std::size_t kDecodePiece = std::size_t{1} << 30;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t len = std::min(text.size() - pos, kDecodePiece);
        const std::size_t at = out.size();
        out.resize(at + len / 4 * 3);
        const int n = EVP_DecodeBlock(out.data() + at, reinterpret_cast<const unsigned char*>(text.data() + pos),
                                      static_cast<int>(len));
        if (n < 0 || static_cast<std::size_t>(n) != len / 4 * 3) throw ValueError("invalid base64: decoder failed");
        pos += len;
    }
    out.resize(out.size() - pad);
    return out;
}

}  // namespace qzbp
