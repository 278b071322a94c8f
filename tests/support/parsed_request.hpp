#pragma once
// Test helper: a request frame as a scripted device sees it, read through the
// codec's header decoder.
#include <string>

#include "protocol/code_tables.hpp"
#include "protocol/frame_codec.hpp"
#include "toolkit/bytes.hpp"

namespace qzbp::test {

struct Request {
    int seq = 0;
    int id = 0;
    std::string name;
    bool isset = false;
    Bytes payload;
    Bytes frame;
};

inline Request parse_request(ByteView w) {
    Request r;
    r.frame.assign(w.begin(), w.end());
    const auto head = qz_header_decode(w);
    if (!head || !head->has_kind_header || w.size() < QZ_WRAP_LEN) return r;
    r.seq = head->seq;
    r.id = head->id;
    r.isset = head->isset;
    if (const auto row = qz_cmd_find_by_val(r.id)) r.name = std::string(row->name);
    r.payload = qz_cmd_payload_get(w);
    return r;
}

}  // namespace qzbp::test
