// Converters' byte streams cut into random chunks from several peers, fed to
// the device's receive callback. Checks that every peer's frames are counted
// exactly and that each unfinished tail is kept for its own peer.
#include "device.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Script: [peer byte][length byte][that many payload bytes] ... The low
    // three bits of the peer byte pick one of eight peers.
    static const char* const kPeers[] = {"127.0.0.1:1",    "127.0.0.1:2",           "127.0.0.1:3",
                                         "10.0.0.1:65535", "255.255.255.255:65535", "",
                                         "127.0.0.1:10",   "127.0.0.1:100"};
    varlo::Device device(4, 0);
    std::uint64_t fed[8] = {};
    std::size_t at = 0;
    while (at + 2 <= size) {
        const unsigned peer = data[at] & 7u;
        std::size_t length = data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        device.OnReceive(kPeers[peer], data + at, static_cast<std::uint32_t>(length));
        fed[peer] += length;
        at += length;
    }
    std::uint64_t frames = 0;
    std::size_t tails = 0;
    for (unsigned p = 0; p < 8; ++p) {
        frames += fed[p] / varlo::kWireFrameSize;
        const std::uint32_t tail = static_cast<std::uint32_t>(fed[p] % varlo::kWireFrameSize);
        if (tail == 0) continue;
        ++tails;
        bool found = false;
        for (const varlo::PendingFrame& pending : device.pending())
            if (std::string(pending.peer, strnlen(pending.peer, sizeof pending.peer)) == kPeers[p]) {
                found = pending.count == tail;
            }
        if (!found) {
            std::fprintf(stderr, "peer %u: tail of %u bytes not kept\n", p, tail);
            std::abort();
        }
    }
    if (device.ReceiveCount() != frames || device.pending().size() != tails) {
        std::fprintf(stderr, "queued %u of %llu frames, %zu of %zu tails\n", device.ReceiveCount(),
                     static_cast<unsigned long long>(frames), device.pending().size(), tails);
        std::abort();
    }
    std::vector<VciCanFrame> out(frames + 1);
    if (device.Receive(out.data(), static_cast<std::uint32_t>(out.size()), 0) != frames) std::abort();
    return 0;
}
