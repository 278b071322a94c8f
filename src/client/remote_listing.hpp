#pragma once
// Remote directory listings (FILEOPS list): the listing text as entries, and
// the size a device lists for one remote file. The transfers use that size
// to bound a read and to confirm that what arrived is what the device holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/request_engine.hpp"

namespace qzbp {

// One line of a remote directory listing: entry type ("f", "d"), size, name.
using ListingEntry = std::vector<std::string>;

// Lines at line feeds (empty ones dropped), each split at every "|".
std::vector<ListingEntry> parse_listing(std::string_view text);

// Directory and name of a remote file path with "/" separators:
// "/a/b" -> ("/a", "b"), "/b" -> ("/", "b"), "b" -> (".", "b").
std::pair<std::string, std::string> remote_split(const std::string& path);

// The size of the file entry ("f") called `name` (or, from devices that list
// whole paths, `path`); absent when there is none. A size that is not a
// decimal number throws ValueError.
std::optional<std::uint64_t> listed_file_size(const std::vector<ListingEntry>& entries, std::string_view name,
                                              std::string_view path = {});

// FILEOPS list of `dir` over the engine: the entries, or absent on a
// non-zero status (reported by the status decoding). A lost answer or a
// listing shorter than announced throws.
std::optional<std::vector<ListingEntry>> list_remote_dir(comm& conn, const std::string& dir);

// The size the device lists for `remote_file`. Throws FileError naming the
// reason when the device cannot tell it (failed listing, no such entry).
std::uint64_t remote_file_size(comm& conn, const std::string& remote_file);

}  // namespace qzbp
