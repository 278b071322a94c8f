#include "discovery/scan_itf.hpp"

#include "discovery/scan_records.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/json.hpp"

namespace qzbp {

ScanItf::ScanItf(std::string kind, DataObject::Names names, std::vector<std::pair<std::string, std::string>> copies)
    : fields(Value(), std::move(names)), kind_(std::move(kind)), copies_(std::move(copies)) {}

DataObject ScanItf::get_trans() const {
    DataObject trans = make_trans_info();
    trans.set("itf_repr", repr());
    trans.set("itf_type", kind_);
    for (const auto& [from, to] : copies_) {
        const Value& v = fields.attr(from);
        if (!v.is_null()) trans.set(to, v);
    }
    return trans;
}

std::string ScanItf::describe() const {
    Map m;
    m.set(kind_, masked_record(Value(fields.copy())));
    return json_dumps(Value(std::move(m)));
}

std::shared_ptr<ScanItf> make_udpm_itf(const std::string& maddr, int port, const std::optional<std::string>& localaddr) {
    auto itf = std::make_shared<ScanItf>("UdpmItf", DataObject::Names{"maddr", "port", "localaddr"},
                                         std::vector<std::pair<std::string, std::string>>{
                                             {"maddr", "maddr"}, {"port", "port"}, {"localaddr", "localaddr"}});
    itf->fields.set("maddr", maddr);
    itf->fields.set("port", port);
    if (localaddr) itf->fields.set("localaddr", *localaddr);
    itf->detail = localaddr.value_or("None");
    return itf;
}

std::shared_ptr<ScanItf> make_com_itf(const std::string& com, int baudrate) {
    auto itf = std::make_shared<ScanItf>("ComItf", DataObject::Names{"com", "baudrate"},
                                         std::vector<std::pair<std::string, std::string>>{{"com", "com"},
                                                                                          {"baudrate", "baudrate"}});
    itf->fields.set("com", com);
    itf->fields.set("baudrate", baudrate);
    itf->detail = com + ":" + std::to_string(baudrate);
    return itf;
}

std::shared_ptr<ScanItf> make_mqtt_itf(const std::string& url, const std::string& cid, int qos, const std::string& sub,
                                       const std::string& pub, const std::optional<std::string>& user) {
    auto itf = std::make_shared<ScanItf>(
        "MqttItf", DataObject::Names{"url", "cid", "qos", "sub", "pub", "user", "psw"},
        std::vector<std::pair<std::string, std::string>>{{"url", "mqtt_url"}, {"user", "mqtt_user"}, {"cid", "mqtt_cid"},
                                                         {"sub", "mqtt_sub"}, {"pub", "mqtt_pub"}, {"qos", "mqtt_qos"}});
    itf->fields.set("url", url);
    itf->fields.set("cid", cid);
    itf->fields.set("qos", qos);
    itf->fields.set("sub", sub);
    itf->fields.set("pub", pub);
    if (user) itf->fields.set("user", *user);
    itf->detail = url;
    return itf;
}

std::shared_ptr<ScanItf> make_ble_itf(const std::string& name, const std::string& address) {
    auto itf = std::make_shared<ScanItf>("BleItf", DataObject::Names{"name", "address", "_ble_device"},
                                         std::vector<std::pair<std::string, std::string>>{{"name", "ble_name"},
                                                                                          {"address", "ble_address"}});
    itf->fields.set("name", name);
    itf->fields.set("address", address);
    itf->detail = address;
    return itf;
}

std::shared_ptr<ScanItf> make_tesk_itf(const std::string& url, const std::string& user,
                                       const std::optional<std::string>& proxy) {
    const auto colon = user.find(':');
    if (colon == std::string::npos) throw ValueError("--tesk_user must be user:password");
    auto itf = std::make_shared<ScanItf>(
        "TeskItf", DataObject::Names{"url", "devid", "user", "proxy", "_username", "_password", "_proxies"},
        std::vector<std::pair<std::string, std::string>>{
            {"url", "tesk_url"}, {"user", "tesk_user"}, {"proxy", "tesk_proxy"}});
    itf->fields.set("url", url);
    itf->fields.set("user", user);
    if (proxy) itf->fields.set("proxy", *proxy);
    itf->fields.set("_username", user.substr(0, colon));
    const auto second = user.find(':', colon + 1);
    itf->fields.set("_password", user.substr(colon + 1, second == std::string::npos ? std::string::npos
                                                                                    : second - colon - 1));
    if (proxy) itf->fields.set("_proxies", Map{{"http", *proxy}, {"https", *proxy}});
    itf->detail = url;
    return itf;
}

}  // namespace qzbp
