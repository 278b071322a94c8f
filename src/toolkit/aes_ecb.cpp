#include "toolkit/aes_ecb.hpp"

#include <dlfcn.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include "toolkit/errors.hpp"

namespace qzbp {

namespace {

// The library the headers describe, by its soname.
std::string libcrypto_name() { return fmt::format("libcrypto.so.{}", OPENSSL_SHLIB_VERSION); }

// libcrypto is opened the first time a cipher is made: few runs encrypt,
// and a library of its size linked into the program costs every run more
// start-up time than most commands take. The pointers keep the headers'
// declared types, so a signature mismatch does not compile.
struct Crypto {
    decltype(&EVP_aes_128_ecb) aes_128_ecb;
    decltype(&EVP_aes_192_ecb) aes_192_ecb;
    decltype(&EVP_aes_256_ecb) aes_256_ecb;
    decltype(&EVP_CIPHER_CTX_new) ctx_new;
    decltype(&EVP_CIPHER_CTX_free) ctx_free;
    decltype(&EVP_CIPHER_CTX_set_padding) set_padding;
    decltype(&EVP_CipherInit_ex) init;
    decltype(&EVP_CipherUpdate) update;
};

template <typename Fn>
void bind(void* lib, Fn& fn, const char* name, std::string& missing) {
    fn = reinterpret_cast<Fn>(dlsym(lib, name));
    if (!fn) missing += missing.empty() ? name : std::string(", ") + name;
}

Crypto load_crypto() {
    // never closed: contexts live until exit
    const std::string name = libcrypto_name();
    void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw Error(fmt::format("AES: cannot load {}: {}", name, dlerror()));
    Crypto c{};
    std::string missing;
    bind(lib, c.aes_128_ecb, "EVP_aes_128_ecb", missing);
    bind(lib, c.aes_192_ecb, "EVP_aes_192_ecb", missing);
    bind(lib, c.aes_256_ecb, "EVP_aes_256_ecb", missing);
    bind(lib, c.ctx_new, "EVP_CIPHER_CTX_new", missing);
    bind(lib, c.ctx_free, "EVP_CIPHER_CTX_free", missing);
    bind(lib, c.set_padding, "EVP_CIPHER_CTX_set_padding", missing);
    bind(lib, c.init, "EVP_CipherInit_ex", missing);
    bind(lib, c.update, "EVP_CipherUpdate", missing);
    if (!missing.empty()) {
        dlclose(lib);
        throw Error(fmt::format("AES: {} lacks {}", name, missing));
    }
    return c;
}

const Crypto& crypto() {
    static const Crypto c = load_crypto();  // a failed load is retried by the next cipher
    return c;
}

const EVP_CIPHER* cipher_for(std::size_t key_len) {
    switch (key_len) {
        case 16: return crypto().aes_128_ecb();
        case 24: return crypto().aes_192_ecb();
        default: return crypto().aes_256_ecb();
    }
}

EVP_CIPHER_CTX* make_ctx(ByteView key, bool encrypt) {
    const Crypto& c = crypto();
    EVP_CIPHER_CTX* ctx = c.ctx_new();
    if (!ctx || c.init(ctx, cipher_for(key.size()), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
        c.set_padding(ctx, 0) != 1) {
        c.ctx_free(ctx);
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
        if (crypto().update(ctx, out, &written, in, static_cast<int>(len)) != 1 ||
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
        crypto().ctx_free(enc_);
        throw;
    }
}

AesEcb::~AesEcb() {
    crypto().ctx_free(enc_);
    crypto().ctx_free(dec_);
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
