// The client's decoding of device answers: the answer decoders, a directory
// listing, a remote file read and a JSON text collected from event pieces.
// The device answers with the fuzz input; the stream fails as soon as it
// runs dry, so no input can make the client wait long.
//
// Input: byte 0 picks the path, the rest is what the device sends after the
// status (decoders, listing, read) or the raw bytes that follow a WAIT_ACK
// answer (event pieces).
#include <cstddef>
#include <cstdint>

#include "client/qzbp_client_app.hpp"
#include "protocol_fuzz.hpp"
#include "toolkit/errors.hpp"
#include "transport/memory_iostream.hpp"

namespace {

using namespace qzbp;

Bytes answer_to(ByteView request, std::int32_t status, ByteView data) {
    Bytes pl(4 + data.size());
    store_le32(pl.data(), static_cast<std::uint32_t>(status));
    std::copy(data.begin(), data.end(), pl.begin() + 4);
    const int id = load_le16(request.data() + 10) >> 2;
    return qz_pack_cmd(id, pl, true, (request[10] & 1) != 0, QZ_DEFAULT_FLOWID, (request[4] + 1) & 0xFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using fuzz::check;
    fuzz::quiet();
    if (size < 1) return 0;
    const int path = data[0] % 8;
    const ByteView rest(data + 1, size - 1);
    try {
        switch (path) {
            case 0: (void)unpack_status(rest); return 0;
            case 1: (void)unpack_json(rest); return 0;
            case 2: (void)unpack_csv(rest); return 0;
            case 3: (void)unpack_bytes(rest); return 0;
            case 4: (void)unpack_bytes_uint32(rest); return 0;
            default: break;
        }
    } catch (const Error&) {
        return 0;
    }

    MemoryIostream stream("fuzz", 0);
    stream.set_record_writes(false);
    stream.set_fail_when_exhausted(true);
    int requests = 0;
    stream.set_peer([&](ByteView w, MemoryIostream& s) {
        if (w.size() < QZ_WRAP_LEN) return;
        ++requests;
        if (path == 7) {
            s.feed(answer_to(w, QZBP_STATUS_WAIT_ACK, {}));
            s.feed(rest);
        } else if (path == 6 && requests == 2) {
            s.feed(answer_to(w, 0, rest));  // the first read; open answered 0 before
        } else if (path == 5 || (path == 6 && requests == 1)) {
            s.feed(answer_to(w, 0, path == 5 ? rest : ByteView{}));
        }
    });
    DataObject args;
    args.set("retry", Value(0));
    args.set("ack_timeout_ms", Value(20));
    QzbpClientApp client(stream, &args);
    if (path == 5) {
        if (const auto entries = client.req_fileops_readdirs("/d"))
            for (const auto& e : *entries) check(!e.empty());
    } else if (path == 6) {
        check(!client.req_fileops_read("/f", "/dev/null", 64) || requests >= 2);
    } else {
        if (const auto text = client.req_get_orv_flow_sys_info(5))
            check(text->size() <= MAX_JSON_COLLECT_BYTES + 65536);
    }
    return 0;
}
