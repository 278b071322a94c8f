#pragma once
// Option value converters for file and directory paths. A converter returns
// the normalised value or throws ValueError with the reason, which the parser
// reports against the option.
#include <functional>
#include <string>
#include <vector>

namespace qzbp {

using ArgConverter = std::function<std::string(const std::string& value)>;

// Normalises `path` ("a//b/./c/../d" -> "a/b/d"); with `abspath` relative to
// the working directory.
std::string normalise_path(const std::string& path, bool abspath);

// A file path: normalised, absolute when `abspath`; rejected with
// "Not support {path}" when `extname` is given and the path's last extension
// is none of them (each with its dot, compared exactly), and with
// "No such file: {path}" when `exist` and it is not an existing regular file.
ArgConverter FilePathType(bool exist = true, std::vector<std::string> extname = {}, bool abspath = true);

// A directory path: normalised, absolute when `abspath`, created with its
// parents when `auto_create`; "No such directory: {path}" when it is not one.
ArgConverter DirPathType(bool auto_create = false, bool abspath = true);

}  // namespace qzbp
