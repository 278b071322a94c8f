#pragma once
// What a simulated device does with a complete firmware image: removes its
// AES layers with the firmware key it holds (and, for a device that expects
// twice-encrypted images, the inner layer under its serial-number key),
// keeps the installed image and, with SimConfig::upload_dir, writes every
// upload to files there so that tests can compare them byte for byte:
//   {dir}/{mac}-FIRMWARE        the image as received
//   {dir}/{mac}-FIRMWARE.image  the image installed (layers removed)
//   {dir}/{mac}-FIRMWARE_KEY, -CHIP_KEY, -DOWNLOAD_ORV_FLOW_GRAPH
// Private to the simulator's sources.
#include <cstdint>
#include <string>

#include "sim_request.hpp"

namespace qzbp::sim {

// One AES layer of the AES file format removed: base64 text (after any zero
// padding of an outer layer) is decoded first; the result keeps its zero
// padding. ValueError for data that is not whole AES blocks.
Bytes sim_aes_layer_remove(ByteView data, ByteView key);

// Installs the FIRMWARE image `image` sent with firmware id `id` and gives
// the status of the upgrade report: 0, or FIRMWARE_INVAL for an encrypted
// image the device cannot decrypt.
std::int32_t sim_firmware_install(SimRequest& r, const Bytes& image, std::uint32_t id);

// Writes a finished upload to the upload directory (when one is set).
void sim_upload_save(const SimRequest& r, const std::string& name, ByteView data);

}  // namespace qzbp::sim
