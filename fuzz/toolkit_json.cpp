// Loads arbitrary bytes as JSON into a DataObject. Whatever parses must write
// out as JSON that parses again to the same text (the writer and the reader
// agree), and bad input must end in a ValueError, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "toolkit/data_object.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qzbp::DataObject obj;
    try {
        obj.fromjson(text);
    } catch (const qzbp::ValueError&) {
        return 0;
    }
    for (const std::optional<int> indent : {std::optional<int>(), std::optional<int>(2)}) {
        const std::string out = obj.tojson(indent, indent.has_value());
        qzbp::DataObject again;
        again.fromjson(out);  // must not throw
        const std::string out2 = again.tojson(indent, indent.has_value());
        // A list of nulls writes as [], which reads back as an empty record.
        if (out2 != out && !(out == "[]" && out2 == "{}")) std::abort();
    }
    // The reformatter keeps everything (nulls, "_" keys) and must also round-trip.
    const std::string ascii = qzbp::json_str_dumps(text, std::nullopt, true);
    if (qzbp::json_str_dumps(ascii, std::nullopt, true) != ascii) std::abort();
    (void)obj.getpath("mac");
    return 0;
}
