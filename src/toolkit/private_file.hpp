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

// What an owner-only path must be.
enum class OwnedKind { directory, regular_file };

// Refuses a path whose content another local user could have chosen: a
// symbolic link (itself, not what it points to), something other than
// `kind`, owned by another user than the effective one, or writable by its
// group or by others. FileError "refusing {path}: {reason}" with a reason
// that says how to mend it. A path that does not exist fails as well.
void require_owner_only(const std::filesystem::path& path, OwnedKind kind);

}  // namespace qzbp
