// MQTT: the devices' Ovis tunnels through a broker, one scan thread for the
// broker. The stream's code is the module qzbpcmd-mqtt.so (src/mqtt).
#include "discovery/device_entry.hpp"
#include "discovery/qzbp_manager.hpp"
#include "discovery/scan_itf.hpp"
#include "discovery/scan_records.hpp"
#include "discovery/scanners.hpp"
#include "discovery/transport_module.hpp"
#include "toolkit/release_version.hpp"
#include "transport/mqtt_client_id.hpp"
#include "transport/iostream_gen.hpp"
#include "transport/mqtt_params.hpp"

namespace qzbp {

namespace {

// The iostream_gen record of the stream to the broker named by `params` (a
// record of mqtt_conn_params_gen), checked as the stream would check it.
DataObject stream_record_of(const DataObject& params) {
    // Called only for its checks; the result is dropped, and parameters it rejects do not become a
    // record.
    mqtt_params_from(params);
    // The copy leaves the caller's parameters as they were; "proto" is added because iostream_gen
    // picks the kind of stream by it.
    DataObject record = params.copy();
    record.set_item("proto", "mqtt");
    return record;
}

// One thread for the broker. Its devices share one topic pair, so the thread
// records as many as answer (the scan's --max still applies).
void scan(QzbpManager& mgr) {
    // Collects the options into one interface record and starts a single thread. The callback
    // later reads the settings back from that record, so the record and the connection cannot
    // differ.
    const DataObject& args = mgr.args();
    const auto url = scan_option(args, "mqtt_url");
    // Returning here also keeps the module from being loaded when no broker was asked for.
    if (!url) return;
    // An option that is missing or empty takes the fallback, so both topics have a name even when
    // the user gives none.
    const auto text = [&](std::string_view name, std::string_view fallback) {
        return scan_option(args, name).value_or(std::string(fallback));
    };
    auto si = std::make_shared<ScanInfo>();
    si->itf = make_mqtt_itf(*url, text("mqtt_cid", ""), static_cast<int>(args.get_int("mqtt_qos", 0)),
                            text("mqtt_sub", "qzbps_client"), text("mqtt_pub", "qzbps_server"),
                            scan_option(args, "mqtt_user"));
    // Must come before the thread starts: loading registers the stream kind that iostream_gen
    // needs in the callback. A missing module is thus reported from here, before any thread
    // exists.
    transport_module(MqttEntry::desc());
    mgr.scan_thread_init(
        si,
        [](ScanInfoMgr&, ScanItf& itf) -> std::unique_ptr<Iostream> {
            const DataObject& f = itf.fields;
            // A field without a string becomes absent, which is how a user that was not given is
            // passed on. An empty string stays a string.
            const auto field = [&](const char* name) -> std::optional<std::string> {
                const Value& v = f.attr(name);
                if (v.is_str()) return v.as_str();
                return std::nullopt;
            };
            // The steps run from the inside out: the client id for this run, the connection
            // parameters, the checked record, then the stream itself.
            return iostream_gen(stream_record_of(
                mqtt_conn_params_gen(f.get_str("url"), field("user"), mqtt_run_client_id(field("cid")), field("sub"),
                                     field("pub"), static_cast<int>(f.get_int("qos", 0)))));
        },
        [](ScanInfoMgr&, ScanItf&, Iostream& stream) { stream.close(); });
}

}  // namespace

const TransportDesc& MqttEntry::desc() {
    // Built on the first call and shared from then on. The scan entry points at the function
    // above, which in turn asks for this description only when it runs.
    static const TransportDesc d{
        .name = NAME,
        .itf_kind = "MqttItf",
        .key = "mqtt_url",
        .trans_members = {"mqtt_url", "mqtt_user", "mqtt_cid", "mqtt_sub", "mqtt_pub", "mqtt_qos"},
        .discover_options = {text_option("--mqtt_url", "MQTT服务器 url，有效则使能 MQTT 搜索"),
                             text_option("--mqtt_user", "MQTT 连接时的用户名和密码，格式：user:password"),
                             text_option("--mqtt_cid", "qzbpcmd@" + std::string(QZBP_RELEASE_VERSION),
                                         "MQTT 客户端 ID"),
                             text_option("--mqtt_sub", "qzbps_client", "MQTT 订阅的主题"),
                             text_option("--mqtt_pub", "qzbps_server", "MQTT 发布的主题"),
                             int_option("--mqtt_qos", 0, "MQTT 服务质量", {0, 1, 2})},
        .discover_help = "搜索设备（基于 MQTT 通信）",
        .module = "mqtt",
        .label = "MQTT",
        .packet_per_write = true,
        .scan_rank = 2,
        .scan = scan};
    return d;
}

MqttEntry MqttEntry::read(const DataObject& args) {
    // Null means not given. Other types are turned into text, so a client id that was stored as a
    // number is still usable, and an empty string is kept rather than treated as absent.
    const auto opt = [&](const char* name) -> std::optional<std::string> {
        const Value& v = args.attr(name);
        if (v.is_null()) return std::nullopt;
        return v.is_str() ? v.as_str() : to_text(v);
    };
    return {.url = args.get_str("mqtt_url"),
            .user = opt("mqtt_user"),
            .cid = opt("mqtt_cid"),
            .sub = opt("mqtt_sub"),
            .pub = opt("mqtt_pub"),
            .qos = args.get_int("mqtt_qos", 0)};
}

// Produces two views of one connection: the returned record opens the stream, while `used` tells
// the caller which settings were applied.
DataObject MqttEntry::stream_record(DataObject& used) const {
    used.set_item("url", url);
    // Worked out once, so both views show the same client id and topics.
    const DataObject params = mqtt_conn_params_gen(url, user, mqtt_run_client_id(cid), sub, pub, static_cast<int>(qos));
    // The password is replaced by the mask in `used` only. The returned record still carries the
    // real one, which the connection needs, so it must not be printed as it is.
    for (const auto& [name, value] : params.items())
        used.set_item(name, name == "password" ? Value(CREDENTIAL_MASK) : value);
    return stream_record_of(params);
}

std::shared_ptr<ScanItf> make_mqtt_itf(const std::string& url, const std::string& cid, int qos, const std::string& sub,
                                       const std::string& pub, const std::optional<std::string>& user) {
    // The first list names the fields of the record; the pairs give the option name under which a
    // field appears in a device record, such as "url" as "mqtt_url".
    auto itf = std::make_shared<ScanItf>(std::string(MqttEntry::desc().itf_kind),
                                         DataObject::Names{"url", "cid", "qos", "sub", "pub", "user", "psw"},
                                         std::vector<std::pair<std::string, std::string>>{{"url", "mqtt_url"},
                                                                                          {"user", "mqtt_user"},
                                                                                          {"cid", "mqtt_cid"},
                                                                                          {"sub", "mqtt_sub"},
                                                                                          {"pub", "mqtt_pub"},
                                                                                          {"qos", "mqtt_qos"}});
    itf->fields.set("url", url);
    itf->fields.set("cid", cid);
    itf->fields.set("qos", qos);
    itf->fields.set("sub", sub);
    itf->fields.set("pub", pub);
    // Left unset without a user, so that the scan callback passes on an absent user rather than an
    // empty one.
    if (user) itf->fields.set("user", *user);
    // The URL alone identifies the interface, as there is one scan thread per broker.
    itf->detail = url;
    return itf;
}

}  // namespace qzbp
