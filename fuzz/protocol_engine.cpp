// The request engine's receive path over a stream that delivers the fuzz
// input: one request (the device "answers" with the input, cut into pieces),
// then event reads until the input is used up. The stream fails as soon as it
// runs dry, so no input can make the engine wait.
//
// Input: byte 0 sets the sequence of the last request, byte 1 the piece size
// (0: the whole rest at once), the rest is what the device sends.
#include <cstddef>
#include <cstdint>

#include "protocol/request_engine.hpp"
#include "toolkit/errors.hpp"
#include "protocol_fuzz.hpp"
#include "transport/memory_iostream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qzbp;
    using fuzz::check;
    fuzz::quiet();
    if (size < 2) return 0;
    const ByteView device(data + 2, size - 2);
    const std::size_t piece = data[1] ? data[1] : device.size() + 1;

    MemoryIostream stream("fuzz", 0);
    stream.set_record_writes(false);
    stream.set_fail_when_exhausted(true);
    stream.set_peer([&](ByteView, MemoryIostream& s) {
        for (std::size_t at = 0; at < device.size(); at += piece)
            s.feed(device.subspan(at, std::min(piece, device.size() - at)));
    });
    DataObject args;
    args.set("retry", Value(1));
    comm engine(args, stream);
    const int last = 1 + data[0] % 254;
    engine.set_sequence(last);
    const int request_seq = last >= 254 ? 1 : last + 1;
    if (const auto answer = engine.req_cmd("SYSINFO", {}, false, 0.05)) {
        check(qz_verify_checksum(*answer));
        check((*answer)[1] == 0 && (*answer)[4] == request_seq + 1);
        check(answer->size() >= QZ_RESPOND_ACK_LEN);
    }
    check(engine.sequence() == request_seq);
    for (int i = 0; i < 64; ++i) {
        try {
            if (const auto frame = engine.event_recv(0.05)) check(qz_verify_checksum(*frame));
        } catch (const Error&) {
            break;  // the input is used up
        }
    }
    return 0;
}
