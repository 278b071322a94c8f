#pragma once
// encrypt_aes: a firmware image encrypted in the AES file format with the key
// file's key, optionally under an inner layer keyed by the device's serial
// number (which then needs the device).
#include <filesystem>

#include "toolkit/bytes.hpp"

namespace qzbp {

class Subcmd;

void _subcmd_encrypt_aes(Subcmd& s);

// Where the inner layer of a twice-encrypted image is kept (relative to the
// working directory, left in place afterwards).
inline constexpr const char* ENCRYPT_AES_TEMP_FILE = "./temp/temp.aes";

// Encrypts `src` into `dst` in the AES file format, copying in blocks of 4096 bytes.
void aes_file_encrypt(const std::filesystem::path& src, const std::filesystem::path& dst, ByteView key,
                      bool use_base64);

// Makes `path` ready for private use: its directory is created owner-only
// when missing and must be a real directory (not a link) of ours that no one
// else may write to; a file or link already at `path` is removed, and an
// empty file of mode 0600 is created in its place without following links.
// FileError with the reason otherwise.
void private_temp_file_create(const std::filesystem::path& path);

}  // namespace qzbp
