#pragma once
// Interface records: one interface that a scan thread looks for devices on
// (one local address, one serial port, one broker, one BLE module, one cloud
// account). get_trans() gives the TransInfo that a found device is recorded
// with; on_init opens the interface's stream and on_uninit, where an
// interface has one, closes it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/data_object.hpp"
#include "transport/iostream.hpp"

namespace qzbp {

struct ScanInfoMgr;

class ScanItf {
public:
    using OnInit = std::function<std::unique_ptr<Iostream>(ScanInfoMgr& simgr, ScanItf& itf)>;
    using OnUninit = std::function<void(ScanInfoMgr& simgr, ScanItf& itf, Iostream& stream)>;

    // `kind`: "UdpmItf", "ComItf", "MqttItf", "BleItf" or "TeskItf"; `names`
    // the record's field set; `copies` the (field, TransInfo member) pairs
    // that get_trans() copies, in order; `detail_field` names the field shown
    // in itf_repr (empty: `detail` is set by the maker).
    ScanItf(std::string kind, DataObject::Names names, std::vector<std::pair<std::string, std::string>> copies);

    const std::string& kind() const { return kind_; }
    // "{kind}({detail})"
    std::string repr() const { return kind_ + "(" + detail + ")"; }
    DataObject get_trans() const;
    // The printable form: the kind with its fields as JSON, credentials masked.
    std::string describe() const;

    DataObject fields;
    std::string detail;
    OnInit on_init;
    OnUninit on_uninit;

private:
    std::string kind_;
    std::vector<std::pair<std::string, std::string>> copies_;
};

// The interface records of the transports (each made in its discovery/transport_*.cpp).
std::shared_ptr<ScanItf> make_udpm_itf(const std::string& maddr, int port, const std::optional<std::string>& localaddr);
std::shared_ptr<ScanItf> make_com_itf(const std::string& com, int baudrate);
// `user` "user" or "user:password", absent without credentials.
std::shared_ptr<ScanItf> make_mqtt_itf(const std::string& url, const std::string& cid, int qos, const std::string& sub,
                                       const std::string& pub, const std::optional<std::string>& user);
std::shared_ptr<ScanItf> make_ble_itf(const std::string& name, const std::string& address);
// `user` must be "user:password" (ValueError otherwise).
std::shared_ptr<ScanItf> make_tesk_itf(const std::string& url, const std::string& user,
                                       const std::optional<std::string>& proxy);

}  // namespace qzbp
