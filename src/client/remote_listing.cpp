/*
 * Finds the size of a remote file by listing its directory, as text, over one FILEOPS request.
 * remote_file_size() splits the path, fetches the entries through list_remote_dir() and looks the
 * name up with listed_file_size(). The lower steps report a refused listing or a missing entry as
 * an absent optional, which remote_file_size() turns into a FileError naming the step that failed.
 */
#include "client/remote_listing.hpp"

#include <fmt/format.h>

#include "protocol/code_tables.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/payloads.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/json.hpp"
#include "toolkit/rbuffer.hpp"
#include "toolkit/text.hpp"
#include "toolkit/wbuffer.hpp"

namespace qzbp {

std::vector<ListingEntry> parse_listing(std::string_view text) {
    std::vector<ListingEntry> entries;
    std::size_t pos = 0;
    // The final line needs no line feed, and a trailing one only produces an empty line that is
    // dropped. "f|12|a" becomes three fields, and "f|12|" also three, the last of them empty.
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        if (!line.empty()) {
            ListingEntry fields;
            std::size_t f = 0;
            for (;;) {
                const auto bar = line.find('|', f);
                fields.emplace_back(line.substr(f, bar == std::string_view::npos ? std::string_view::npos : bar - f));
                if (bar == std::string_view::npos) break;
                f = bar + 1;
            }
            entries.push_back(std::move(fields));
        }
        pos = end + 1;
    }
    return entries;
}

std::pair<std::string, std::string> remote_split(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    // A slash at position 0 is kept as the directory, since cutting it off would leave an empty
    // path. A path ending in "/" gives an empty name, which remote_file_size() refuses.
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

std::optional<std::uint64_t> listed_file_size(const std::vector<ListingEntry>& entries, std::string_view name,
                                              std::string_view path) {
    for (const auto& e : entries) {
        if (e.size() < 3 || e[0] != "f") continue;
        // A name holding "|" was split with the rest of the line.
        std::string entry_name = e[2];
        // The line "f|5|a|b" arrives as four fields, and its name is put together again as "a|b".
        for (std::size_t i = 3; i < e.size(); ++i) entry_name += "|" + e[i];
        if (entry_name != name && (path.empty() || entry_name != path)) continue;
        const std::string& size = e[1];
        // Only the matching entry's size is checked. Nineteen digits always fit in 64 bits while
        // twenty may not, and the digit test keeps out signs and spaces that stoull would accept.
        if (size.empty() || size.size() > 19 || size.find_first_not_of("0123456789") != std::string::npos)
            throw ValueError(fmt::format("the listing gives the size \"{}\" for {}", escape_control(size),
                                         escape_control(entry_name)));
        return std::stoull(size);
    }
    return std::nullopt;
}

std::optional<std::vector<ListingEntry>> list_remote_dir(comm& conn, const std::string& dir) {
    WBuffer w;
    // The operation code comes before the path in the request.
    w.write_uint32(FOPS_LIST);
    w.write_str(dir);
    const auto frame = conn.req_cmd(CmdName{"FILEOPS"}, w.data, true);
    if (!frame) throw TimeoutError("FILEOPS: no answer from the device");
    const ByteView payload = qz_cmd_payload_view(*frame);
    if (status_get(payload).status() != 0) return std::nullopt;
    // The answer holds a four-byte status, a 32-bit length and then the listing text. Both reads
    // are checked so that a truncated listing raises an error and does not pass for a directory
    // with fewer files.
    RBuffer rb(payload.subspan(4));
    const auto n = rb.read_uint32();
    if (!n) throw ValueError(fmt::format("listing of {}: the answer has no length", dir));
    const auto data = rb.read_len(*n);
    if (!data) throw ValueError(fmt::format("listing of {}: {} bytes announced, fewer received", dir, *n));
    return parse_listing(bytes_to_str(*data, DEVICE_CHARSET));
}

std::uint64_t remote_file_size(comm& conn, const std::string& remote_file) {
    const auto [dir, name] = remote_split(remote_file);
    if (name.empty()) throw FileError(fmt::format("{}: not a file path", remote_file));
    const auto entries = list_remote_dir(conn, dir);
    if (!entries)
        throw FileError(
            fmt::format("{}: the size on the device is unknown: the listing of {} failed", remote_file, dir));
    const auto size = listed_file_size(*entries, name, remote_file);
    if (!size)
        throw FileError(fmt::format("{}: the size on the device is unknown: the listing of {} has no file {}",
                                    remote_file, dir, name));
    return *size;
}

}  // namespace qzbp
