/*
 * Fetches diagnostic CSV from a device, saves it and prints it as a table. save_and_show carries
 * the shared path: it writes the answer to the file, reads that file back, parses it and lets the
 * caller's build function shape the rows before text_table lays them out. The subcommands supply
 * the request, the path and the build function, and turn the success flag into 0 or -1.
 * add_table_options declares the options that both lambdas read.
 */
#include "cli/subcmd_tables.hpp"

#include <optional>
#include <string>

#include "cli/csv_reader.hpp"
#include "cli/devices_file.hpp"
#include "cli/diag_tables.hpp"
#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/subcmd.hpp"
#include "cli/subcmd_files_io.hpp"
#include "cli/text_table.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

namespace {

// The saved CSV as it came: bytes that are not UTF-8 are shown escaped in the table.
std::string file_text_read(const std::string& path) {
    const Bytes data = input_bytes_read(path);
    return std::string(data.begin(), data.end());
}

// Saves a non-empty CSV answer to `path` and prints the table built from the
// saved file; false for an empty answer.
template <typename Build>
bool save_and_show(const std::optional<std::string>& csv, const std::string& path, const std::string& tablefmt,
                   Build build) {
    // The file is left alone when there is nothing to save, so an earlier result at that path
    // survives.
    if (!csv || csv->empty()) return false;
    output_text_write(path, *csv);
    print_notice("\n" + text_table(build(csv_read(file_text_read(path))), tablefmt));
    return true;
}

bool tablesort(const DataObject& args) {
    const Value& v = args.attr("tablesort");
    // An option left out is null and must be caught before as_int; 0 turns sorting off, and any
    // other number, negative ones included, turns it on.
    return !v.is_null() && v.as_int() != 0;
}

void add_table_options(ArgsParserWithConfig& p) {
    std::vector<Value> styles;
    // The accepted --tablefmt values come from TABLEFMT itself, so a style added there is offered
    // without a change here.
    for (const auto fmt : TABLEFMT) styles.emplace_back(std::string(fmt));
    p.add_text("--tablefmt", "fancy_grid", "表格格式").choices(styles);
    p.add_int("--tablesort", std::nullopt, "表格排序");
}

}  // namespace

void _subcmd_get_stack(Subcmd& s) {
    auto& p = device_subcmd_create(s,
                                   {"get_stack",
                                    [&s](DataObject& args) -> CmdResult {
                                        auto& app = s.client_get().app();
                                        const std::string fmt = args.get_str("tablefmt");
                                        const bool sort = tablesort(args);
                                        // an empty stack answer still lets the heap table be tried
                                        bool ok = save_and_show(
                                            app.req_get_stack(), args.get_str("file"), fmt,
                                            [sort](const CsvRows& csv) { return stack_table(csv, sort); });
                                        const Value& heap_file = args.attr("heap_file");
                                        // save_and_show stands left of && so that it runs even
                                        // when the stack part failed; the other order would skip
                                        // the heap request. An empty stack answer with a good heap
                                        // answer gives true && false, hence -1.
                                        if (!heap_file.is_null())
                                            ok = save_and_show(app.req_get_heap(), heap_file.as_str(), fmt,
                                                               [](const CsvRows& csv) { return heap_table(csv); }) &&
                                                 ok;
                                        return ok ? 0 : -1;
                                    }},
                                   {"args_devices_prepare", args_devices_prepare}, CMD_FLAGS_LOGIN, "获取堆栈信息");
    p.add_text("--file", std::nullopt, "保存栈信息的文件路径").required();
    p.add_text("--heap_file", std::nullopt, "保存堆信息的文件路径（缺省则不读取堆信息）");
    add_table_options(p);
}

void _subcmd_get_cpuload(Subcmd& s) {
    auto& p = device_subcmd_create(
        s,
        {"get_cpuload",
         [&s](DataObject& args) -> CmdResult {
             const auto run_time_ms = args.get_int("run_time_ms");
             // Checked before the cast to 32 bits, which would wrap silently: 4294967296 would
             // become 0 and -1 would become 4294967295.
             if (run_time_ms < 0 || run_time_ms > 0xFFFFFFFFLL)
                 throw ValueError("--run_time_ms must lie between 0 and 4294967295");
             const bool sort = tablesort(args);
             const bool ok = save_and_show(
                 s.client_get().app().req_get_cpuload(static_cast<std::uint32_t>(run_time_ms)), args.get_str("file"),
                 args.get_str("tablefmt"), [sort](const CsvRows& csv) { return cpuload_table(csv, sort); });
             return ok ? 0 : -1;
         }},
        {"args_devices_prepare", args_devices_prepare}, CMD_FLAGS_LOGIN, "获取 CPU 信息");
    p.add_text("--file", std::nullopt, "保存结果的文件路径").required();
    p.add_int("--run_time_ms", 1000, "运行时间");
    add_table_options(p);
}

}  // namespace qzbp
