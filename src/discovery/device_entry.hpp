#pragma once
// A device entry (the options of a command, with the members a devices-file
// entry brought) read once into the transport it names: one struct per
// transport, its members typed. stream_record() fills `used` with the
// parameters shown for the connection and gives the iostream_gen record of
// the stream.
//
//   const DeviceEntry entry = read_device_entry(args, "udpm", used);
//   const DataObject record = std::visit([&](const auto& e) { return e.stream_record(used); }, entry);
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "discovery/transports.hpp"
#include "toolkit/data_object.hpp"

namespace qzbp {

struct UdpmEntry {
    static constexpr std::string_view NAME = "udpm";
    static const TransportDesc& desc();
    static UdpmEntry read(const DataObject& args);
    DataObject stream_record(DataObject& used) const;

    std::string maddr;
    std::int64_t port = 0;
    std::string localaddr;
};

struct ComEntry {
    static constexpr std::string_view NAME = "com";
    static const TransportDesc& desc();
    static ComEntry read(const DataObject& args);
    DataObject stream_record(DataObject& used) const;

    std::string port;
    std::int64_t baudrate = 0;
    std::int64_t mfu = 0;
};

// Serial write time-out in milliseconds: one frame of `mfu` bytes at
// `baudrate` plus 500 ms.
double serial_write_timeout_ms(double mfu, double baudrate);

struct MqttEntry {
    static constexpr std::string_view NAME = "mqtt";
    static const TransportDesc& desc();
    static MqttEntry read(const DataObject& args);
    DataObject stream_record(DataObject& used) const;

    std::string url;
    std::optional<std::string> user, cid, sub, pub;
    std::int64_t qos = 0;
};

struct BleEntry {
    static constexpr std::string_view NAME = "ble";
    static const TransportDesc& desc();
    static BleEntry read(const DataObject& args);
    DataObject stream_record(DataObject& used) const;

    std::string address;
};

// The platform's base URL unless --tesk_url (or the configuration file's
// "tesk_url") names another.
inline constexpr const char* TESK_URL_DEFAULT = "https://api.tesk-iot.com";

struct TeskEntry {
    static constexpr std::string_view NAME = "tesk";
    static const TransportDesc& desc();
    static TeskEntry read(const DataObject& args);
    DataObject stream_record(DataObject& used) const;

    std::string url;
    std::string user;  // "user:password"
    std::string proxy;
    Value devid;  // the device's name or id on the platform
};

// The table of transports: one alternative each, in the order they are tried
// and listed (TRANS_INTERFACE).
using DeviceEntry = std::variant<UdpmEntry, ComEntry, MqttEntry, BleEntry, TeskEntry>;

template <class V>
struct TransportNamesOf;
template <class... E>
struct TransportNamesOf<std::variant<E...>> {
    static constexpr std::array<std::string_view, sizeof...(E)> value{E::NAME...};
};
inline constexpr auto TRANSPORT_NAMES = TransportNamesOf<DeviceEntry>::value;

// The `preferred` transport first, then the others in table order: the first
// whose key member `args` holds (not empty) is read, after `used` got its
// "itf". ValueError "the device entry names no transport" when none is.
DeviceEntry read_device_entry(const DataObject& args, std::string_view preferred, DataObject& used);

const TransportDesc& desc_of(const DeviceEntry& entry);

}  // namespace qzbp
