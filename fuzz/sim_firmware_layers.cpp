// The simulated device removing an AES layer from an uploaded firmware image:
// every image either decrypts to whole blocks or fails with a qzbp::Error,
// never crashes.
//
// Input: one control byte (bits 0-1: key length 16/24/32/16), then the image.
#include <cstddef>
#include <cstdint>

#include "protocol_fuzz.hpp"
#include "sim_firmware_install.hpp"
#include "toolkit/errors.hpp"

using namespace qzbp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    if (size == 0) return 0;
    static const std::size_t key_lens[] = {16, 24, 32, 16};
    const Bytes key(key_lens[data[0] & 3], 0x5A);
    const ByteView image(data + 1, size - 1);
    try {
        const Bytes plain = sim::sim_aes_layer_remove(image, key);
        fuzz::check(plain.size() % 16 == 0 && plain.size() <= image.size());
    } catch (const Error&) {
        // not whole AES blocks, or base64 that does not decode
    }
    return 0;
}
