#pragma once
// Test helper: a scripted device on an in-memory stream. Every request frame
// the client writes is parsed and handed to `script`, which feeds the
// device's answers and events back on the writer's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "parsed_request.hpp"
#include "client/qzbp_client_app.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/struct_base.hpp"
#include "toolkit/data_object.hpp"
#include "transport/memory_iostream.hpp"

namespace qzbp::test {

inline Bytes le32(std::uint32_t v) {
    Bytes b(4);
    store_le32(b.data(), v);
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes status_payload(std::int32_t status, ByteView data = {}) {
    Bytes p(4 + data.size());
    store_le32(p.data(), static_cast<std::uint32_t>(status));
    std::copy(data.begin(), data.end(), p.begin() + 4);
    return p;
}

// The answer to `r`: status then data, with sequence r.seq + 1.
inline Bytes answer_to(const Request& r, std::int32_t status = 0, ByteView data = {}) {
    return qz_pack_cmd(r.id, status_payload(status, data), true, r.isset, QZ_DEFAULT_FLOWID, (r.seq + 1) & 0xFF);
}

// An event frame; `length` defaults to the payload size.
inline Bytes event_frame(int id, ByteView payload, int seq = 0, long length = -1) {
    Bytes f = struct_trans_header::pack(0, QZ_TRANS_TYPE_EVENT, static_cast<long>(payload.size() + 10), seq);
    const Bytes eh = struct_event_header::pack(id, length < 0 ? static_cast<long>(payload.size()) : length);
    f.insert(f.end(), eh.begin(), eh.end());
    f.insert(f.end(), payload.begin(), payload.end());
    const Bytes t = qz_chks(qz_calc_chk_sum(f));
    f.insert(f.end(), t.begin(), t.end());
    return f;
}

inline Bytes event_of(std::string_view name, ByteView payload) {
    return event_frame(qz_event_find_by_name(name)->id, payload);
}

// A flow-graph JSON piece: status, total, offset, length, bytes.
inline Bytes json_piece(std::int32_t status, std::uint32_t total, std::uint32_t offset, ByteView data,
                        long length = -1) {
    return cat({le32(static_cast<std::uint32_t>(status)), le32(total), le32(offset),
                le32(length < 0 ? static_cast<std::uint32_t>(data.size()) : static_cast<std::uint32_t>(length)),
                Bytes(data.begin(), data.end())});
}

// A fixture with a client over a scripted device. Lost answers give up
// quickly: no retries and a short answer time-out.
class ScriptedClient : public ::testing::Test {
protected:
    void SetUp() override {
        args.set("retry", Value(0));
        args.set("ack_timeout_ms", Value(150));
        stream.set_peer([this](ByteView w, MemoryIostream& s) {
            requests.push_back(parse_request(w));
            if (script) script(requests.back(), s);
        });
    }

    // Requests of one command, in order.
    std::vector<Request> of(std::string_view name) const {
        std::vector<Request> out;
        for (const auto& r : requests)
            if (r.name == name) out.push_back(r);
        return out;
    }

    MemoryIostream stream{"mem", 5};
    DataObject args;
    std::vector<Request> requests;
    std::function<void(const Request&, MemoryIostream&)> script;
};

}  // namespace qzbp::test
