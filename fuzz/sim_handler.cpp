// The simulated device's request handler under arbitrary client input.
//
// Input layout: byte 0 picks the server mode (bits 0-1) and the framing
// (bit 2); the rest is either raw stream bytes, or records of
//   uint16 command id, uint8 flags (bit 0 SET), uint8 n, n payload bytes
// that are packed into valid frames, so that the handlers themselves (not
// only the frame parser) see hostile payloads. Properties: nothing crashes,
// every output is a frame that verifies or the handshake reply, and no file
// appears outside the sandbox root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "protocol/code_tables.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol_fuzz.hpp"
#include "sim_device.hpp"

using namespace qzbp;
using namespace qzbp::sim;

namespace {

const std::filesystem::path& base_dir() {
    static const std::filesystem::path dir = [] {
        auto p = std::filesystem::temp_directory_path() / ("qzbps-sim-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(p / "root");
        std::filesystem::create_directories(p / "outside");
        // A link out of the root that requests must not follow.
        std::error_code ec;
        std::filesystem::create_directory_symlink(p / "outside", p / "root" / "out", ec);
        // Removed at exit through a copy that outlives the static path.
        static const std::string* const to_remove = new std::string(p.string());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*to_remove, ignored);
        });
        return p;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    if (size == 0) return 0;
    static const char* versions[] = {"1.1.0", "1.0.3", "0.1.4", "1.2.0"};
    SimConfig cfg;
    cfg.server_version = versions[data[0] & 3];
    cfg.root = (base_dir() / "root").string();
    cfg.open_access = (data[0] & 8) != 0;
    cfg.max_file_size = 4096;
    cfg.max_upload = 1 << 16;
    cfg.mfu = 2048;
    // The answer forms other devices use, each on its own bit.
    if (data[0] & 0x10) cfg.forms.write_take = 7;
    if (data[0] & 0x20) {
        cfg.forms.upload_rewind_every = 2;
        cfg.forms.upload_resume = true;
    }
    cfg.forms.direct_diag = (data[0] & 0x40) != 0;
    SimDevice dev(cfg);
    const bool structured = (data[0] & 4) != 0;
    ByteView in(data + 1, size - 1);
    std::vector<SimOut> outs;
    auto feed = [&](ByteView b) {
        for (auto& o : dev.on_bytes("fuzz", b)) outs.push_back(std::move(o));
    };
    // Old servers start in plain mode; the handshake opens frame mode.
    if (cfg.server_version != "1.1.0" && cfg.server_version != "1.2.0") feed(to_bytes(HANDSHAKE_SYNC));
    if (!structured) {
        feed(in);
    } else {
        std::uint8_t seq = 1;
        while (in.size() >= 4) {
            const int id = (in[0] | (in[1] << 8)) & 0x3FFF;
            const bool isset = in[2] & 1;
            const std::size_t n = std::min<std::size_t>(in[3], in.size() - 4);
            feed(qz_pack_cmd(id, in.subspan(4, n), false, isset, 65535, seq++));
            in = in.subspan(4 + n);
        }
    }
    for (const auto& o : outs) {
        const bool handshake = o.bytes == to_bytes(HANDSHAKE_REPLY);
        fuzz::check(handshake || qz_verify_checksum(o.bytes));
    }
    fuzz::check(std::filesystem::is_empty(base_dir() / "outside"));
    static int runs = 0;
    if (++runs % 2000 == 0) {
        // Keep the sandbox from filling the disk over a long run.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(base_dir() / "root", ec))
            if (e.path().filename() != "out") std::filesystem::remove_all(e.path(), ec);
    }
    return 0;
}
