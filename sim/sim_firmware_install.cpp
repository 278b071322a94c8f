#include "sim_firmware_install.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "protocol/shared_constants.hpp"
#include "toolkit/aes_ecb.hpp"
#include "toolkit/base64.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"

namespace qzbp::sim {

namespace {

// Firmware ids of encrypted images (AES-ECB, ZIP then AES) and of the dry run.
constexpr std::uint32_t ID_AES = 0;
constexpr std::uint32_t ID_ZIP_AES = 3;
constexpr std::uint32_t ID_TEST = 99;

bool is_base64_text(ByteView data) {
    if (data.empty() || data.size() % 4 != 0) return false;
    return std::all_of(data.begin(), data.end(), [](std::uint8_t c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
               c == '=';
    });
}

}  // namespace

Bytes sim_aes_layer_remove(ByteView data, ByteView key) {
    ByteView text = data;
    while (!text.empty() && text.back() == 0) text = text.first(text.size() - 1);
    Bytes cipher;
    if (is_base64_text(text))
        cipher = base64_decode(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    else cipher.assign(data.begin(), data.end());
    if (cipher.size() % 16 != 0) throw ValueError("not whole AES blocks: " + std::to_string(cipher.size()) + " bytes");
    AesEcb aes(key);
    return aes.decrypt(cipher);
}

std::int32_t sim_firmware_install(SimRequest& r, const Bytes& image, std::uint32_t id) {
    sim_upload_save(r, "FIRMWARE", image);
    if (id == ID_TEST) return QZBP_STATUS_OK;  // a dry run measures the transfer only
    Bytes installed = image;
    const auto key = r.st.uploads.find("FIRMWARE_KEY");
    if ((id == ID_AES || id == ID_ZIP_AES) && key != r.st.uploads.end()) {
        try {
            installed = sim_aes_layer_remove(installed, key->second);
            if (r.cfg().twice_aes) installed = sim_aes_layer_remove(installed, to_bytes(sn_aes_key(r.st.sn)));
        } catch (const std::exception& e) {
            print_warn("firmware rejected:", e.what());
            return QZBP_STATUS_FIRMWARE_INVAL;
        }
    }
    sim_upload_save(r, "FIRMWARE.image", installed);
    r.st.firmware = std::move(installed);
    return QZBP_STATUS_OK;
}

void sim_upload_save(const SimRequest& r, const std::string& name, ByteView data) {
    const std::string& dir = r.cfg().upload_dir;
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto path = std::filesystem::path(dir) / (r.st.mac_hex + "-" + name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) print_warn("cannot write", path.string());
}

}  // namespace qzbp::sim
