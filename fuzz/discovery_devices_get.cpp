// Reads arbitrary bytes as a devices file and as a per-device file. The input
// is split at the first zero byte: the part before it is the devices file,
// the part after it one per-device file (absent without a zero byte). Bad
// input must end in QzbpCmdDevicesJsonError naming a file, never a crash, and
// neither file may change; every entry handed back has a six-byte MAC.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cli/devices_file.hpp"
#include "cli/qzbpcmd_errors.hpp"
#include "cli/qzbpcmd_runner.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& sandbox() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "qzbp-fuzz-devices-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        std::atexit([] { fs::remove_all(sandbox()); });
        return fs::path(pattern);
    }();
    return dir;
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto zero = input.find('\0');
    const fs::path file = sandbox() / "devs.json";
    const fs::path dir = sandbox() / "devices";
    fs::remove_all(dir);
    put(file, input.substr(0, zero));
    if (zero != std::string::npos) {
        fs::create_directories(dir);
        put(dir / "02_00_00_00_00_01.UdpmItf.json", input.substr(zero + 1));
    }
    try {
        const qzbp::DataObject got = qzbp::devices_get(file.string());
        for (const qzbp::Value& e : got.attr("devices").as_list()) {
            const std::string mac = e.as_object()->attr("device").as_object()->get_str("mac");
            if (qzbp::mac_text_to_bytes(mac).size() != 6) std::abort();
        }
    } catch (const qzbp::QzbpCmdDevicesJsonError& e) {
        if (std::string(e.what()).find(sandbox().string()) != 0) std::abort();
    }
    if (get(file) != input.substr(0, zero)) std::abort();
    if (zero != std::string::npos && get(dir / "02_00_00_00_00_01.UdpmItf.json") != input.substr(zero + 1))
        std::abort();
    return 0;
}
