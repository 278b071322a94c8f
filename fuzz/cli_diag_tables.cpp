// The device's CSV answers through the reader, the stack, heap and CPU-load
// table builders and the text-table renderer in every style. A malformed
// answer may only fail with ValueError; every drawn line of a table must have
// the same display width.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/csv_reader.hpp"
#include "cli/diag_tables.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/text_table.hpp"
#include "toolkit/errors.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void draw(const qzbp::TableRows& rows) {
    for (const auto fmt : qzbp::TABLEFMT) {
        const std::string text = qzbp::text_table(rows, fmt);
        // grid styles: every line spans the same number of columns
        if (fmt != "grid" && fmt != "fancy_grid" && fmt != "psql") continue;
        std::size_t width = std::string::npos, start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::size_t w = qzbp::display_width(std::string_view(text).substr(start, end - start));
            if (width == std::string::npos) width = w;
            check(w == width);
            start = end + 1;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qzbp::CsvRows csv;
    try {
        csv = qzbp::csv_read(text);
    } catch (const qzbp::ValueError&) {
        return 0;
    }
    qzbp::TableRows raw(csv.begin(), csv.end());
    draw(raw);
    for (int kind = 0; kind < 3; ++kind) {
        try {
            draw(kind == 0   ? qzbp::stack_table(csv, size % 2)
                 : kind == 1 ? qzbp::heap_table(csv)
                             : qzbp::cpuload_table(csv, size % 2));
        } catch (const qzbp::ValueError&) {}
    }
    return 0;
}
