#pragma once
// SimSandbox: the simulated device's file tree, rooted in one host directory
// that no request can leave.
//
// Paths are walked one component at a time from an open descriptor of the
// root with O_NOFOLLOW, so ".." components, symbolic links (wherever they
// point) and names that are not plain components are refused before anything
// is opened; a leading "/" means the root of the sandbox, never the host's.
// Refusals carry the device status that a client sees.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzbp::sim {

class SimSandbox {
public:
    // Creates the root directory when it does not exist.
    explicit SimSandbox(std::string root);
    ~SimSandbox();
    SimSandbox(const SimSandbox&) = delete;
    SimSandbox& operator=(const SimSandbox&) = delete;

    const std::string& root() const { return root_; }

    struct Opened {
        int fd = -1;  // owned by the caller
        std::int32_t status = 0;
    };
    // Opens a file for reading, or for writing (created or truncated; missing
    // parent directories are created).
    Opened open_file(std::string_view path, bool write) const;
    // Removes one regular file.
    std::int32_t remove_file(std::string_view path) const;
    // Removes a directory and everything below it (never the root itself).
    std::int32_t remove_dir(std::string_view path) const;
    // "f|size|name" / "d|0|name" lines of one directory, sorted by name.
    std::int32_t list_dir(std::string_view path, std::string& out) const;

    // The path split into components; empty when it is not acceptable, with
    // the refusal in `status`.
    static std::vector<std::string> split(std::string_view path, std::int32_t& status);

private:
    // Descriptor of the directory that holds the last component (the root
    // for a one-component path); -1 with `status` set on refusal.
    int walk_parent(const std::vector<std::string>& parts, bool create, std::int32_t& status) const;

    std::string root_;
    int root_fd_ = -1;
};

}  // namespace qzbp::sim
