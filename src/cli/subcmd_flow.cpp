/*
 * Registers the subcommands that query and change flow graphs and their nodes on a device. Most go
 * through json_result_subcmd: a small callback makes one client request and
 * orv_flow_json_result_write stores the answer in --file. The set subcommands first load and check
 * a properties file with orv_flow_props_read, so a bad file ends them before anything is sent. The
 * graph download instead derives a package id from the file name, uploads the graph and may wait
 * for the result. Most callbacks report an ordinary failure by returning false.
 */
#include "cli/subcmd_flow.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cli/devices_file.hpp"
#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/subcmd.hpp"
#include "cli/subcmd_files_io.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"
#include "toolkit/rate.hpp"
#include "toolkit/text.hpp"

namespace qzbp {

namespace fs = std::filesystem;

namespace {

constexpr const char* FILE_HELP = "保存结果的文件路径";
constexpr const char* WAIT_HELP = "等待结果上报的超时时间";
constexpr const char* PROPS_HELP = "节点属性文件路径";
constexpr const char* NODE_NAMES_HELP = "节点名列表，多个节点以;号分隔";

// The largest properties file sent: the largest JSON text the client takes
// back from a device, so that whatever is set can be read again.
constexpr std::uintmax_t MAX_PROPS_FILE_BYTES = MAX_JSON_COLLECT_BYTES;

const PrepareFunc PREPARE{"args_devices_prepare", args_devices_prepare};

// Called from inside the callbacks and not while registering, so setting up the parsers does not
// ask for a client.
QzbpClientApp& app_of(Subcmd& s) { return s.client_get().app(); }

// A device subcommand of this family: registered with the device
// preparation and CMD_FLAGS_LOGIN.
ArgsParserWithConfig& flow_subcmd(Subcmd& s, std::string name, std::function<CmdResult(DataObject&)> fn,
                                  std::string help) {
    // The parser comes back by reference so that each caller can add its own options to the
    // subcommand just registered.
    return device_subcmd_create(s, {std::move(name), std::move(fn)}, PREPARE, CMD_FLAGS_LOGIN, std::move(help));
}

void add_file(ArgsParserWithConfig& p) { p.add_text("--file", std::nullopt, FILE_HELP).required(); }
void add_wait(ArgsParserWithConfig& p) { p.add_int("--wait_event_ms", std::nullopt, WAIT_HELP).required(); }
void add_props(ArgsParserWithConfig& p) {
    p.add_text("--props_file", std::nullopt, PROPS_HELP).required().type(FilePathType());
}

// A subcommand whose answer is a JSON text written to --file.
using JsonCall = std::function<std::optional<std::string>(QzbpClientApp&, DataObject&)>;
// `call` holds the one part that differs between these subcommands, the request. It is moved into
// the stored callback, as it has to live on after this function returns; `s` is held by reference
// and must outlive the callback too. Options are added by the caller, so each one that `call`
// reads has to be declared there.
ArgsParserWithConfig& json_result_subcmd(Subcmd& s, std::string name, std::string help, JsonCall call) {
    auto& p = flow_subcmd(
        s, std::move(name),
        [&s, call = std::move(call)](DataObject& args) -> CmdResult {
            const std::optional<std::string> answer = call(app_of(s), args);
            // An absent answer is passed on as well: the writer reports it and gives the false
            // that becomes the command's result.
            return orv_flow_json_result_write(args.get_str("file"), answer);
        },
        std::move(help));
    return p;
}

// The properties file for the set subcommands, or a reported error.
std::optional<std::string> props_or_report(const DataObject& args) {
    // Only the toolkit's Error is turned into a message and an empty result; other exceptions go
    // on to the caller. Callers must test the result before they use it, and they return false
    // when it is empty.
    try {
        return orv_flow_props_read(args.get_str("props_file"), MAX_PROPS_FILE_BYTES);
    } catch (const Error& e) {
        print_error(e.what());
        return std::nullopt;
    }
}

// Room for data in one packet once 40 bytes are set aside: an `mfu` of 1024 gives 984.
long max_packet_of(const DataObject& args) { return static_cast<long>(args.get_int("mfu")) - 40; }

// get_orv_flow_node and get_orv_flow_node_ex: the _ex name picks the request
// that falls back to the repository and the graph file.
void _init_subcmd_get_orv_flow_node(Subcmd& s, const std::string& cmd_name, const std::string& help) {
    // The choice hangs on the registered name itself: "get_orv_flow_node_ex" ends in "_ex" and
    // gets the wider request. Renaming a subcommand can therefore change what it asks the device.
    // The flag is computed once here and copied into the callback.
    const bool ex = cmd_name.ends_with("_ex");
    auto& p = json_result_subcmd(s, cmd_name, help, [ex](QzbpClientApp& app, DataObject& args) {
        const std::string names = args.get_str("names");
        const long long wait = args.get_int("wait_event_ms");
        return ex ? app.req_get_orv_flow_node_ex(names, wait) : app.req_get_orv_flow_node(names, wait);
    });
    p.add_text("--names", std::nullopt, NODE_NAMES_HELP).required();
    add_file(p);
    add_wait(p);
}

// set_orv_flow_node and set_orv_flow_node_ex: the _ex name picks the request
// that writes properties of nodes not running into the repository.
void _init_subcmd_set_orv_flow_node(Subcmd& s, const std::string& cmd_name, const std::string& help) {
    // As with the get pair, the suffix of the name decides, so both subcommands share options,
    // checks and output and differ in one call.
    const bool ex = cmd_name.ends_with("_ex");
    auto& p = flow_subcmd(
        s, cmd_name,
        [&s, ex](DataObject& args) -> CmdResult {
            // The file is checked before the client is fetched, so a bad properties file costs no
            // request and leaves --file as it was.
            const std::optional<std::string> props = props_or_report(args);
            if (!props) return false;
            const long max_packet = max_packet_of(args);
            const long long wait = args.get_int("wait_event_ms");
            QzbpClientApp& app = app_of(s);
            const std::optional<std::string> answer = ex ? app.req_set_orv_flow_node_ex(*props, max_packet, wait)
                                                         : app.req_set_orv_flow_node(*props, max_packet, wait);
            return orv_flow_json_result_write(args.get_str("file"), answer);
        },
        help);
    add_props(p);
    add_file(p);
    add_wait(p);
}

}  // namespace

// Splits the lower-cased file name at its dots and looks at the last parts. "Main.zip.AES" gives
// "main", "zip", "aes" and so 3; "main.zip" gives 2. The part counts demand something before the
// ending: a file called just "zip" or "zip.aes" gives -1, and so does "main.aes", since encryption
// counts only around a zip.
int orv_flow_graph_id(std::string_view path) {
    const std::string name = to_lower(fs::path(std::string(path)).filename().string());
    // The parts are views into `name`, so `name` must not change or go away while they are in use.
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    // The piece after the last dot is added before the loop ends, so `parts` holds at least one
    // entry and back() is valid even for an empty name. "main." ends with an empty part and gives
    // -1.
    for (;;) {
        const std::size_t dot = name.find('.', pos);
        parts.emplace_back(
            std::string_view(name).substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    if (parts.size() >= 2 && parts.back() == "zip") return FIRMWARE_ID_ZIP;
    if (parts.size() >= 3 && parts.back() == "aes" && parts[parts.size() - 2] == "zip") return FIRMWARE_ID_ZIP_AES;
    return -1;
}

// Conversion to an unsigned type wraps modulo 65536: -1 becomes 65535, while 2 and 3 stay as they
// are.
std::uint16_t orv_flow_graph_wire_id(int id) { return static_cast<std::uint16_t>(id); }

bool orv_flow_json_result_write(const std::string& path, const std::optional<std::string>& answer) {
    // Returning before any write means a result from an earlier run stays in place; callers have
    // to go by the false, not by whether the file exists.
    if (!answer || answer->empty()) {
        print_error(fmt::format("no result from the device: {} not written", path));
        return false;
    }
    std::string text;
    try {
        JsonWriteOptions o;
        o.indent = 4;
        // A property the device reports as null has to show up as null in the file, not vanish
        // from it.
        o.drop_nulls = false;
        text = json_dumps(json_parse(*answer), o);
    } catch (const Error& e) {
        // Keep what the device said, but do not call it a result.
        output_text_write(path, *answer);
        print_error(fmt::format("the device's answer is not JSON ({}); written unchanged to {}", e.what(), path));
        return false;
    }
    // Done outside the try block, so that a FileError from writing is not taken for an answer that
    // is not JSON.
    output_text_write(path, text);
    // The size is that of the re-indented text, which can differ from what the device sent.
    print_info(fmt::format("close {} {} Bytes", fs::path(path).filename().string(), text.size()));
    return true;
}

// Checks from cheap to costly: size, complete read, zero bytes, then encoding and syntax. The size
// comes first because the buffer is allocated from it, so a huge file is refused before it takes
// up memory.
std::string orv_flow_props_read(const std::string& path, std::uintmax_t max_bytes) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) throw FileError(fmt::format("{}: {}", path, ec.message()));
    if (size > max_bytes)
        throw ValueError(
            fmt::format("{}: {} bytes, more than the {} bytes a properties file may hold", path, size, max_bytes));
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    // Asks for exactly the size measured above. If the file has shrunk since, the read comes up
    // short, sets the stream's fail state and is reported as unreadable, so no text padded with
    // zero bytes gets through.
    if (!in || !in.read(text.data(), static_cast<std::streamsize>(size)))
        throw FileError(fmt::format("{}: cannot read", path));
    // The read stops at the measured size, so one more look tells whether data was added in the
    // meantime; without it a cut-off text could be sent.
    if (in.peek() != std::char_traits<char>::eof()) throw ValueError(fmt::format("{}: grew while being read", path));
    // Thrown outside the try block below, so this message is not wrapped in the general one.
    if (text.find('\0') != std::string::npos) throw ValueError(fmt::format("{}: not JSON text (a zero byte)", path));
    // Both results are dropped: the calls are made for the exceptions they throw on bad input.
    try {
        (void)bytes_to_str(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        (void)json_parse(text);
    } catch (const Error& e) {
        throw ValueError(fmt::format("{}: not JSON: {}", path, e.what()));
    }
    // The text goes back as read, not rebuilt from the parsed JSON, so spacing, number forms and
    // member order reach the caller unchanged.
    return text;
}

void _subcmd_get_orv_flow_node(Subcmd& s) {
    _init_subcmd_get_orv_flow_node(s, "get_orv_flow_node", "获取 orvflow 流图节点属性。");
}

void _subcmd_get_orv_flow_node_ex(Subcmd& s) {
    _init_subcmd_get_orv_flow_node(s, "get_orv_flow_node_ex",
                                   "获取 orvflow 流图节点属性，如果节点未运行，则尝试从持久化仓库和流图文件中读取。");
}

void _subcmd_set_orv_flow_node(Subcmd& s) {
    _init_subcmd_set_orv_flow_node(s, "set_orv_flow_node", "设置 orvflow 流图节点属性。");
}

void _subcmd_set_orv_flow_node_ex(Subcmd& s) {
    _init_subcmd_set_orv_flow_node(s, "set_orv_flow_node_ex",
                                   "设置 orvflow 流图节点属性，如果节点未运行，则将属性值写入持久化仓库。");
}

void _subcmd_orv_flow_node_desc(Subcmd& s) {
    auto& p = json_result_subcmd(
        s, "orv_flow_node_desc", "获取 orvflow 流图节点描述", [](QzbpClientApp& app, DataObject& args) {
            // The list stays one string with its semicolons; nothing is split on this side.
            return app.req_get_orv_flow_node_desc(args.get_str("types"), args.get_int("wait_event_ms"));
        });
    p.add_text("--types", std::nullopt, "节点类型列表，多个以;号分隔").required();
    add_file(p);
    add_wait(p);
}

void _subcmd_orv_flow_sys_info(Subcmd& s) {
    auto& p =
        json_result_subcmd(s, "orv_flow_sys_info", "获取 orvflow 系统信息", [](QzbpClientApp& app, DataObject& args) {
            return app.req_get_orv_flow_sys_info(args.get_int("wait_event_ms"));
        });
    add_file(p);
    add_wait(p);
}

void _subcmd_orv_flow_run_info(Subcmd& s) {
    auto& p =
        json_result_subcmd(s, "orv_flow_run_info", "获取 orvflow 运行信息", [](QzbpClientApp& app, DataObject& args) {
            return app.req_get_orv_flow_run_info(args.get_int("wait_event_ms"));
        });
    add_file(p);
    add_wait(p);
}

void _subcmd_orv_flow_graph_info(Subcmd& s) {
    auto& p =
        json_result_subcmd(s, "orv_flow_graph_info", "获取 orvflow 流图信息", [](QzbpClientApp& app, DataObject& args) {
            return app.req_get_orv_flow_graph_info(args.get_str("names"), args.get_int("wait_event_ms"));
        });
    p.add_text("--names", std::nullopt,
               "为流图名字符串，多个流图名以 ; 号分隔。（names=\"raw_graph\" 时为获取全部加载器的源流图数据）")
        .required();
    add_file(p);
    add_wait(p);
}

void _subcmd_set_orv_flow_node_repo(Subcmd& s) {
    auto& p = flow_subcmd(
        s, "set_orv_flow_node_repo",
        [&s](DataObject& args) -> CmdResult {
            const std::optional<std::string> props = props_or_report(args);
            if (!props) return false;
            // The request's own true or false is the command's result. There is no answer text
            // here, hence no --file and no wait option.
            return app_of(s).req_set_orv_flow_node_repo(*props);
        },
        "写入 orvflow 节点持久化仓库");
    add_props(p);
}

void _subcmd_get_orv_flow_node_repo(Subcmd& s) {
    auto& p = flow_subcmd(
        s, "get_orv_flow_node_repo",
        [&s](DataObject& args) -> CmdResult {
            // Unlike the JSON results, this text is saved as it came, with no parsing or
            // re-indenting. Only an absent text counts as failure: an empty one still creates or
            // truncates the file and gives true.
            const std::optional<std::string> text = app_of(s).req_get_orv_flow_node_repo(args.get_str("names"));
            if (!text) return false;
            const std::string path = args.get_str("props_file");
            output_text_write(path, *text);
            print_info(fmt::format("close {} {} Bytes", fs::path(path).filename().string(), text->size()));
            return true;
        },
        "读取 orvflow 节点持久化仓库");
    p.add_text("--names", std::nullopt, "要读取的属性。多个属性以,号分隔，属性格式：<流图名>.<节点名>.<属性名>")
        .required();
    p.add_text("--props_file", std::nullopt, "节点属性文件保存路径").required().type(FilePathType(false));
}

void _subcmd_clear_orv_flow_node_repo(Subcmd& s) {
    flow_subcmd(
        s, "clear_orv_flow_node_repo",
        [&s](DataObject&) -> CmdResult { return app_of(s).req_clear_orv_flow_node_repo(); },
        "清除 orvflow 节点持久化仓库");
}

void _subcmd_download_orv_flow_graph(Subcmd& s) {
    auto& p = flow_subcmd(
        s, "download_orv_flow_graph",
        [&s](DataObject& args) -> CmdResult {
            QzbpClientApp& app = app_of(s);
            const std::string graph = args.get_str("graph");
            const int id = orv_flow_graph_id(graph);
            // The package record's id field is 16 bits unsigned: a plain
            // graph file's -1 goes out as 65535, as a device reads it.
            const std::uint16_t wire_id = orv_flow_graph_wire_id(id);
            print_info(fmt::format("graph {} id {} (sent as {})", graph, id, wire_id));
            bool sent = false;
            {
                // `rate` lives only in this block, so it ends with the upload and the wait for the
                // graph update stays out of the measurement.
                RateGet rate(0, graph);
                sent = app.req_download_orv_flow_graph(wire_id, graph, max_packet_of(args));
                if (!sent) rate.discard();  // no rate for an upload the device did not take
            }
            if (!sent) return false;
            const long long wait = args.get_int("wait_event_ms");
            // With a wait, the outcome of the update decides the result; with 0, the default, an
            // accepted upload is already success.
            if (wait != 0) return app.wait_orv_flow_graph_upgrade(wait);
            return true;
        },
        "下载 orvflow 流图");
    p.add_text("--graph", std::nullopt, "流图文件").required().type(FilePathType());
    p.add_int("--wait_event_ms", 0, "等待流图更新结果上报的超时时间");
}

void _subcmd_load_orv_flow_graph(Subcmd& s) {
    auto& p =
        json_result_subcmd(s, "load_orv_flow_graph", "加载 orvflow 流图", [](QzbpClientApp& app, DataObject& args) {
            // Loading answers with JSON like the queries do, so it shares their path and needs
            // --file and --wait_event_ms as well.
            return app.req_load_orv_flow_graph(args.get_str("names"), args.get_int("wait_event_ms"));
        });
    p.add_text("--names", std::nullopt, "流图名列表，多个流图以;号分隔").required();
    add_file(p);
    add_wait(p);
}

void _subcmd_reload_orv_flow_graph(Subcmd& s) {
    auto& p =
        json_result_subcmd(s, "reload_orv_flow_graph", "重加载 orvflow 流图", [](QzbpClientApp& app, DataObject& args) {
            return app.req_reload_orv_flow_graph(args.get_int("wait_event_ms"));
        });
    add_file(p);
    add_wait(p);
}

void _subcmd_delete_orv_flow_graph(Subcmd& s) {
    // Also without options: it acts on all graphs at once, so there are no names to pass.
    flow_subcmd(
        s, "delete_orv_flow_graph", [&s](DataObject&) -> CmdResult { return app_of(s).req_delete_orv_flow_graph(); },
        "删除所有 orvflow 流图");
}

}  // namespace qzbp
