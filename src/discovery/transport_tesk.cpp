// The cloud platform ("tesk"): devices reached through the platform's HTTP
// API with an account, listed by one scan thread. The platform client
// (libcurl) is the module qzbpcmd-tesk.so (src/tesk).
#include "discovery/device_entry.hpp"
#include "discovery/qzbp_manager.hpp"
#include "discovery/scan_itf.hpp"
#include "discovery/scanners.hpp"
#include "discovery/transport_module.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {

namespace {

void scan(QzbpManager& mgr) {
    const auto url = scan_option(mgr.args(), "tesk_url");
    const auto user = scan_option(mgr.args(), "tesk_user");
    if (!url || !user) return;
    // credentials without a password fail the whole scan
    auto itf = make_tesk_itf(*url, *user, scan_option(mgr.args(), "tesk_proxy"));
    transport_module(TeskEntry::desc()).scan(mgr, std::move(itf));
}

}  // namespace

const TransportDesc& TeskEntry::desc() {
    static const TransportDesc d{
        .name = NAME,
        .itf_kind = "TeskItf",
        .key = "tesk_url",
        .trans_members = {"tesk_url", "tesk_user", "tesk_proxy", "tesk_devid"},
        .discover_options = {text_option("--tesk_url", TESK_URL_DEFAULT, "TESK 云平台 URL"),
                             text_option("--tesk_user", "登录用户名和密码，格式：user:password"),
                             text_option("--tesk_proxy", "http 和 https 代理")},
        .discover_help = "搜索设备（基于 TESK 云平台通信）",
        .module = "tesk",
        .label = "TESK cloud",
        .scan_rank = 4,
        .scan = scan};
    return d;
}

TeskEntry TeskEntry::read(const DataObject& args) {
    return {.url = args.get_str("tesk_url"),
            .user = args.get_str("tesk_user", ""),
            .proxy = args.get_str("tesk_proxy", ""),
            .devid = args.attr("tesk_devid")};
}

// The device behind the cloud platform: a logged-in client for tesk_url and
// the stream to the device whose id is tesk_devid.
DataObject TeskEntry::stream_record(DataObject& used) const {
    used.set_item("tesk_url", url);
    if (!proxy.empty()) used.set_item("proxies", Map{{"http", proxy}, {"https", proxy}});
    used.set_item("tesk_user", user);  // masked when shown
    DataObject record{{"proto", "tesk"}, {"tesk_url", url}, {"tesk_user", user}, {"tesk_proxy", proxy}};
    if (!devid.is_null()) record.set_item("tesk_devid", devid);
    return record;
}

std::shared_ptr<ScanItf> make_tesk_itf(const std::string& url, const std::string& user,
                                       const std::optional<std::string>& proxy) {
    const auto colon = user.find(':');
    if (colon == std::string::npos) throw ValueError("--tesk_user must be user:password");
    auto itf = std::make_shared<ScanItf>(
        std::string(TeskEntry::desc().itf_kind),
        DataObject::Names{"url", "devid", "user", "proxy", "_username", "_password", "_proxies"},
        std::vector<std::pair<std::string, std::string>>{
            {"url", "tesk_url"}, {"user", "tesk_user"}, {"proxy", "tesk_proxy"}});
    itf->fields.set("url", url);
    itf->fields.set("user", user);
    if (proxy) itf->fields.set("proxy", *proxy);
    itf->fields.set("_username", user.substr(0, colon));
    const auto second = user.find(':', colon + 1);
    itf->fields.set("_password",
                    user.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1));
    if (proxy) itf->fields.set("_proxies", Map{{"http", *proxy}, {"https", *proxy}});
    itf->detail = url;
    return itf;
}

}  // namespace qzbp
