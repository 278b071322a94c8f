#pragma once
// Files that hold credentials: created readable and writable by their owner
// only, and replaced atomically (a temporary file beside the target, then a
// rename), so that an interrupted writer never leaves a half-written file.
#include <filesystem>
#include <string_view>

namespace qzbp {

// Writes `text` to `path` (mode 0600). The previous content stays in place
// until the new one is complete: a writer that dies half-way leaves the old
// file (and at worst a stray temporary beside it). No fsync: discovery writes
// hundreds of these within its scan time. FileError naming the path on failure.
void write_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace qzbp
