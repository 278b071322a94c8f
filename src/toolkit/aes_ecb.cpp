#include "toolkit/aes_ecb.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "toolkit/errors.hpp"

namespace qzbp {

namespace {

const EVP_CIPHER* cipher_for(std::size_t key_len) {
    switch (key_len) {
        case 16: return EVP_aes_128_ecb();
        case 24: return EVP_aes_192_ecb();
        default: return EVP_aes_256_ecb();
    }
}

EVP_CIPHER_CTX* make_ctx(ByteView key, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_CipherInit_ex(ctx, cipher_for(key.size()), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        throw Error("AES: cipher set-up failed");
    }
    return ctx;
}

void run(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    if (n % AES_BLOCK != 0) throw ValueError(fmt::format("AES: data length {} is not a multiple of {}", n, AES_BLOCK));
    // ECB keeps no state between blocks, so any split into updates is the
    // same; pieces keep OpenSSL's int lengths in range.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    while (n > 0) {
        const std::size_t len = std::min(n, kPiece);
        int written = 0;
        if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(len)) != 1 ||
            static_cast<std::size_t>(written) != len)
            throw Error("AES: cipher failed");
        in += len;
        out += len;
        n -= len;
    }
}

}  // namespace

AesEcb::AesEcb(ByteView key) {
    if (!valid_key_length(key.size())) throw ValueError(fmt::format("len(key)={}", key.size()));
    enc_ = make_ctx(key, true);
    try {
        dec_ = make_ctx(key, false);
    } catch (...) {
        EVP_CIPHER_CTX_free(enc_);
        throw;
    }
}

AesEcb::~AesEcb() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
}

void AesEcb::encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n) { run(enc_, in, out, n); }
void AesEcb::decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n) { run(dec_, in, out, n); }

Bytes AesEcb::encrypt(ByteView in) {
    Bytes out(in.size());
    encrypt(in.data(), out.data(), in.size());
    return out;
}

Bytes AesEcb::decrypt(ByteView in) {
    Bytes out(in.size());
    decrypt(in.data(), out.data(), in.size());
    return out;
}

}  // namespace qzbp
