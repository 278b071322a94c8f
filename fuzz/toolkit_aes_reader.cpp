// Feeds arbitrary file content to DataReaderAes: every input must either read
// to the end or fail with a qzbp::Error, never crash or hang.
//
// Input: one control byte (bit 0: base64; bits 1-2: key length 16/24/32/16;
// bits 3-7: read size selector), then the file content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "toolkit/data_reader.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"

namespace {

// One scratch file per process, removed at exit.
struct Scratch {
    std::filesystem::path path;
    Scratch() {
        const std::filesystem::path dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        path = dir / ("qzbp-fuzz-aes-" + std::to_string(::getpid()));
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
} scratch;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        qzbp::print_set_level(qzbp::LEVEL_ERROR);  // no "name: size Bytes" line per input
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    {
        std::ofstream out(scratch.path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    const bool b64 = control & 1;
    static const std::size_t key_lengths[] = {16, 24, 32, 16};
    const qzbp::Bytes key(key_lengths[(control >> 1) & 3], 0x5A);
    static const std::size_t read_sizes[] = {1, 7, 16, 1000, 16384, 20000, 100000, 3};
    const std::size_t n = read_sizes[(control >> 3) & 7];
    const std::size_t content = size - 1;
    std::size_t total = 0;
    bool failed = false;
    try {
        qzbp::DataReaderAes reader(scratch.path, key, b64);
        while (reader.size() != 0) {
            const auto piece = reader.read(n);
            if (!piece) break;
            if (piece->empty() || piece->size() > n) std::abort();
            total += piece->size();
        }
        if (reader.read(n)) std::abort();  // null at the end
    } catch (const qzbp::Error&) {
        failed = true;
    }
    // Raw files decrypt to exactly their length when whole blocks, else fail.
    if (!b64 && failed != (content % 16 != 0)) std::abort();
    if (!b64 && !failed && total != content) std::abort();
    // Decoded base64 is 3/4 of the text minus the padding, always whole blocks.
    if (b64 && !failed && (total % 16 != 0 || total > content / 4 * 3)) std::abort();
    return 0;
}
