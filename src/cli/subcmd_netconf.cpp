/*
 * Registers subcommands that save a device's interface names, network configuration and IoT
 * configuration to files, or send a configuration file to it. The readers request the data, return
 * early when it is missing and only then write to the given path; the two writers share
 * set_conf_subcmd and differ in the request they pass to it. split_names turns the device's list
 * into the names that get_netconf asks for one by one. The lambdas keep a reference to the Subcmd,
 * which must therefore outlive them.
 */
#include "cli/subcmd_netconf.hpp"

#include "cli/devices_file.hpp"
#include "cli/path_types.hpp"
#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/subcmd.hpp"
#include "cli/subcmd_files_io.hpp"
#include "toolkit/console_text.hpp"
#include "toolkit/json.hpp"
#include "toolkit/text.hpp"

namespace qzbp {

namespace {

const PrepareFunc DEVICES_PREPARE{"args_devices_prepare", args_devices_prepare};

// "eth0;wlan0" -> eth0, wlan0 (empty names kept, as the device sent them).
List split_names(const std::string& names) {
    // With "eth0;wlan0" the first pass finds the separator at 4, stores eth0 and continues from 5;
    // the second finds none, stores the rest and returns. An empty input gives one empty name
    // rather than an empty list, and "eth0;" gives eth0 and an empty name.
    List out;
    std::size_t from = 0;
    for (;;) {
        const auto at = names.find(';', from);
        out.emplace_back(names.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

// A subcommand that sends the text of its --file with `request`.
void set_conf_subcmd(Subcmd& s, const char* name, bool (QzbpClientApp::*request)(const std::string&),
                     const char* help) {
    // The member pointer is captured by value because the lambda runs after this function has
    // returned; only s is held by reference.
    auto& p = device_subcmd_create(s,
                                   {name,
                                    [&s, request](DataObject& args) -> CmdResult {
                                        QzbpClientApp& app = s.client_get().app();
                                        return (app.*request)(input_text_read(args.get_str("file")));
                                    }},
                                   DEVICES_PREPARE, CMD_FLAGS_LOGIN, help);
    p.add_text("--file", std::nullopt, "要写入的配置文件路径").required().type(FilePathType());
}

}  // namespace

void _subcmd_netif_name(Subcmd& s) {
    auto& p = device_subcmd_create(s,
                                   {"netif_name",
                                    [&s](DataObject& args) -> CmdResult {
                                        const std::optional<std::string> names = s.client_get().app().req_netif_name();
                                        // Only an absent answer fails; an empty string counts as
                                        // success.
                                        if (!names) return -1;
                                        print_notice("netif_name: " + escape_control(*names));
                                        const Value& file = args.attr("file");
                                        // --file is optional here. The file gets the names as a
                                        // JSON array, without the escaping applied to the console
                                        // line.
                                        if (file.is_str())
                                            output_text_write(file.as_str(), json_dumps(Value(split_names(*names))));
                                        return 0;
                                    }},
                                   DEVICES_PREPARE, CMD_FLAGS_LOGIN, "获取所有网卡设备名");
    p.add_text("--file", std::nullopt, "保存路径").type(FilePathType(false));
}

void _subcmd_get_netconf(Subcmd& s) {
    auto& p = device_subcmd_create(s,
                                   {"get_netconf",
                                    [&s](DataObject& args) -> CmdResult {
                                        QzbpClientApp& app = s.client_get().app();
                                        List names;
                                        if (const Value& name = args.attr("name"); name.is_str()) {
                                            names.emplace_back(name.as_str());
                                        } else {
                                            const std::optional<std::string> all = app.req_netif_name();
                                            // The empty test must come before the split, which
                                            // would turn an empty answer into one empty name and
                                            // lead to a request for it.
                                            if (!all || all->empty()) return false;
                                            names = split_names(*all);
                                        }
                                        List answers;
                                        for (const Value& name : names) {
                                            const std::optional<std::string> conf = app.req_get_netconf(name.as_str());
                                            // One interface without a configuration ends the whole
                                            // command before output_text_write is reached, so no
                                            // partial set is saved.
                                            if (!conf || conf->empty()) return false;
                                            answers.push_back(json_parse(*conf));
                                        }
                                        // A single answer is saved as it is, several as an array
                                        // in the order of the names. The count decides, not
                                        // --name: a device that lists one interface also gives a
                                        // bare value.
                                        const Value result =
                                            answers.size() == 1 ? answers.front() : Value(std::move(answers));
                                        // the program's JSON layout: UTF-8 as it stands, null members left out
                                        const std::string text = json_dumps(result, {.indent = 4});
                                        output_text_write(args.get_str("file"), text);
                                        print_notice("\n" + json_console_text(text));
                                        return true;
                                    }},
                                   DEVICES_PREPARE, CMD_FLAGS_LOGIN, "读取网卡配置");
    p.add_text("--name", std::nullopt, "网卡设备名（缺省则获取所有网卡）");
    p.add_text("--file", std::nullopt, "保存路径").required().type(FilePathType(false));
}

void _subcmd_set_netconf(Subcmd& s) {
    set_conf_subcmd(s, "set_netconf", &QzbpClientApp::req_set_netconf, "写入网卡配置");
}

void _subcmd_get_iotconf(Subcmd& s) {
    auto& p = device_subcmd_create(s,
                                   {"get_iotconf",
                                    [&s](DataObject& args) -> CmdResult {
                                        const std::optional<std::string> conf = s.client_get().app().req_get_iotconf();
                                        // Unlike in get_netconf, an empty answer is accepted and
                                        // written, and the text goes to the file unparsed.
                                        if (!conf) return false;
                                        output_text_write(args.get_str("file"), *conf);
                                        return true;
                                    }},
                                   DEVICES_PREPARE, CMD_FLAGS_LOGIN, "读取物联网配置");
    p.add_text("--file", std::nullopt, "保存路径").required().type(FilePathType(false));
}

void _subcmd_set_iotconf(Subcmd& s) {
    set_conf_subcmd(s, "set_iotconf", &QzbpClientApp::req_set_iotconf, "写入物联网配置");
}

}  // namespace qzbp
