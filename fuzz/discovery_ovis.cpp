// Drives OvisClient and the tunnel stream over a stream of fuzzed bytes:
// discovery (query), the data tunnel (recv_data through IostreamOvis) and the
// report decoders. Every read of the script's end fails at once, so each run
// is bounded.
#include <cstddef>
#include <cstdint>

#include "ovis/iostream_ovis.hpp"
#include "ovis/ovis_client.hpp"
#include "protocol_fuzz.hpp"
#include "toolkit/errors.hpp"
#include "transport/memory_iostream.hpp"

using namespace qzbp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    MemoryIostream stream("fuzz", 1);
    stream.set_record_writes(false);
    stream.set_fail_when_exhausted(true);
    // The rest arrives in pieces: a cut after every 0x7E byte exercises
    // packets split across reads.
    std::size_t start = 1;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0x7E || i + 1 == size) {
            stream.feed(ByteView(data + start, i + 1 - start));
            start = i + 1;
        }
    }
    OvisClient client(stream, 1 + (mode & 0x3F) * 32, 2048);
    const OvisMac mac{0x02, 0x11, 0x22, 0x0A, 0x0B, 0x0C};
    try {
        if (mode & 0x80) {
            auto tunnel = IostreamOvis(client, std::make_shared<OvisDevice>(mac));
            for (int i = 0; i < 8; ++i) {
                const Bytes got = tunnel.read_len(16, 5);
                fuzz::check(got.size() <= 16);
            }
        } else {
            for (int i = 0; i < 8; ++i) client.query(5);
        }
    } catch (const Error&) {
        // bad input ends the call with a clear error: fine
    }
    fuzz::check(client.devices.size() <= OVIS_MAX_DEVICES);
    fuzz::check(client.query_index <= client.devices.size());
    for (const auto& d : client.devices) fuzz::check(!d->serv_info || !d->serv_info->empty() || !d->services);
    return 0;
}
