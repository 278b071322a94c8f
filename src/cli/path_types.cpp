/*
 * Turns path arguments into one normal form and checks them against the file system. Both
 * converter factories return closures that own their settings, call normalise_path first and use
 * its result in checks and messages alike.
 */
#include "cli/path_types.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "toolkit/errors.hpp"

namespace qzbp {

namespace fs = std::filesystem;

std::string normalise_path(const std::string& path, bool abspath) {
    fs::path p(path.empty() ? "." : path);
    if (abspath) {
        std::error_code ec;
        p = fs::absolute(p, ec);
        if (ec) throw ValueError("Invalid path: " + path);
    }
    // Purely textual: ".." removes the name before it without resolving symbolic links. An empty
    // path became "." above, which with abspath ends as the working directory without its trailing
    // slash.
    std::string out = p.lexically_normal().string();
    // "dir/" and "dir" name the same thing; keep the root as it is
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out.empty() ? std::string(".") : out;
}

ArgConverter FilePathType(bool exist, std::vector<std::string> extname, bool abspath) {
    return [exist, extname = std::move(extname), abspath](const std::string& value) {
        const std::string path = normalise_path(value, abspath);
        if (!extname.empty()) {
            const std::string ext = fs::path(path).extension().string();
            if (std::find(extname.begin(), extname.end(), ext) == extname.end())
                throw ValueError("Not support " + path);
        }
        std::error_code ec;
        // With the error_code overload a failed lookup gives false instead of throwing, so it is
        // reported as a missing file.
        if (exist && !fs::is_regular_file(path, ec)) throw ValueError("No such file: " + path);
        return path;
    };
}

ArgConverter DirPathType(bool auto_create, bool abspath) {
    return [auto_create, abspath](const std::string& value) {
        const std::string path = normalise_path(value, abspath);
        std::error_code ec;
        // A creation error is not examined here, since the directory check below decides the
        // outcome.
        if (auto_create) fs::create_directories(path, ec);
        if (!fs::is_directory(path, ec)) throw ValueError("No such directory: " + path);
        return path;
    };
}

}  // namespace qzbp
