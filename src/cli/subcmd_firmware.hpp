#pragma once
// The firmware and key subcommands: clearing firmware resources, the
// firmware download (with its key first and the upgrade wait), the firmware
// and chip keys. (The firmware encryption is in subcmd_encrypt_aes.)
#include <optional>
#include <string_view>

namespace qzbp {

class Subcmd;

void _subcmd_chip_key(Subcmd& s);
void _subcmd_firmware(Subcmd& s);
void _subcmd_firmware_clear(Subcmd& s);
void _subcmd_firmware_key(Subcmd& s);

// The firmware id a file name stands for: a last part "bin" (any case) 1,
// "zip" 2, "aes" 3 after "zip" else 0; absent for any other name.
std::optional<int> firmware_id_by_name(std::string_view file_name);

// Segment length of key and file transfers and of firmware images, from the
// device's largest frame.
long key_seg_len(long mfu);
long firmware_seg_len(long mfu);

}  // namespace qzbp
