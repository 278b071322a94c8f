#pragma once
// AES in ECB mode (128, 192 or 256-bit key) over whole 16-byte blocks. The
// callers pad themselves, so no cipher padding is ever added or checked.
#include <cstddef>
#include <cstdint>

#include "toolkit/bytes.hpp"

struct evp_cipher_ctx_st;

namespace qzbp {

inline constexpr std::size_t AES_BLOCK = 16;

class AesEcb {
public:
    // Throws ValueError("len(key)={n}") unless the key has 16, 24 or 32 bytes.
    explicit AesEcb(ByteView key);
    ~AesEcb();
    AesEcb(const AesEcb&) = delete;
    AesEcb& operator=(const AesEcb&) = delete;

    static bool valid_key_length(std::size_t n) noexcept { return n == 16 || n == 24 || n == 32; }

    // `n` must be a multiple of 16 (ValueError otherwise); `out` may equal `in`.
    void encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n);
    void decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n);
    Bytes encrypt(ByteView in);
    Bytes decrypt(ByteView in);

private:
    evp_cipher_ctx_st* enc_ = nullptr;
    evp_cipher_ctx_st* dec_ = nullptr;
};

}  // namespace qzbp
