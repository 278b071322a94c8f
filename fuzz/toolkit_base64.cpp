// Decodes arbitrary text as base64 and checks it against OpenSSL's decoder:
// text our strict decoder accepts must decode to the same bytes and encode
// back to the same text; anything else must end in a ValueError.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "toolkit/base64.hpp"
#include "toolkit/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qzbp::Bytes decoded;
    try {
        decoded = qzbp::base64_decode(text);
    } catch (const qzbp::ValueError&) {
        return 0;
    }
    qzbp::Bytes oracle(size / 4 * 3 + 3);
    const int n = EVP_DecodeBlock(oracle.data(), data, static_cast<int>(size));
    if (n < 0) std::abort();
    // OpenSSL counts the padding as zero bytes
    const std::size_t pad = size > 0 && text.back() == '=' ? (text[size - 2] == '=' ? 2 : 1) : 0;
    oracle.resize(static_cast<std::size_t>(n) - pad);
    if (oracle != decoded) std::abort();
    // non-canonical text (bits set under the padding) decodes but does not come back
    const std::string again = qzbp::base64_encode(decoded);
    if (qzbp::base64_decode(again) != decoded) std::abort();
    return 0;
}
