#pragma once
// The settings-module reader behind DataObject::from_module_file, with the
// one choice the command line's configuration needs.
#include <filesystem>

#include "toolkit/data_object.hpp"

namespace qzbp {

// As target.from_module_file(path); with `decimal_only`, an integer written
// in another base (0x1F, 0o17, 0b1) is kept as its text, so that a reader
// that wants decimal integers refuses it by name.
int module_file_load(DataObject& target, const std::filesystem::path& path, bool decimal_only);

}  // namespace qzbp
