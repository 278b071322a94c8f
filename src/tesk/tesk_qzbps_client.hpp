#pragma once
// TeskQzbpsClient: the cloud platform account seen as a set of devices that
// run the device protocol server. It logs in at construction (is_auth tells
// the outcome), keeps the records of those devices in a cache (one per
// platform "id", in the order first seen; "_custom_fn" added: the function
// block whose status holds "qzbps_server") and opens devices and streams.
//
//   auto client = TeskQzbpsClient::create(url, user, password);
//   auto it = client->devinfo_iter(2000);
//   while (auto rec = it.next()) ...;
//   auto stream = client->get_iostream("dev-17");
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tesk/tesk_tenant.hpp"
#include "toolkit/data_object.hpp"

namespace qzbp {

class TeskQzbpsDevice;
class TeskQzbpIostream;

// The function block name recorded in a thing's record, or empty.
std::string tesk_custom_fn(const Map& record);
// The things of `list` that carry a device protocol server, each with
// "_custom_fn" set (the last qualifying status block wins).
List tesk_filter_qzbps(const List& list);

class TeskQzbpsClient : public TeskTenant, public std::enable_shared_from_this<TeskQzbpsClient> {
public:
    // The cache keeps at most this many devices.
    static constexpr std::size_t MAX_CACHED = 4096;

    static std::shared_ptr<TeskQzbpsClient> create(const std::string& url, const std::string& username,
                                                   const std::string& password,
                                                   std::map<std::string, std::string> proxies = {},
                                                   std::optional<std::string> ca_file = std::nullopt);

    // The account's list, only devices of the device protocol server; null
    // when the list request failed.
    std::optional<List> query_qzbps_list(int page_size = 20, std::optional<int> is_online = std::nullopt);
    // Refreshes the cache; false when the list request failed.
    bool update_devinfo(std::optional<int> is_online = 1);

    // Iterates the cached records, asking the platform for online devices
    // again (about every 100 ms) while nothing new is there, until the
    // deadline (it stops once less than 200 ms remain).
    class DevinfoIter {
    public:
        std::optional<Map> next();

    private:
        friend class TeskQzbpsClient;
        DevinfoIter(TeskQzbpsClient& client, double deadline_ms) : client_(client), deadline_(deadline_ms) {}
        TeskQzbpsClient& client_;
        double deadline_;
        std::size_t pos_ = 0;
    };
    DevinfoIter devinfo_iter(double timeout_ms);

    // The cached record whose "name" or "third_things_id" equals `name_or_id`.
    std::optional<Map> get_devinfo(const std::string& name_or_id) const;
    // Its server system information as JSON text (an object there is written
    // as text); null when there is none.
    std::optional<std::string> get_sysinfo(const std::string& name_or_id) const;
    // That text parsed: a record, null when there is none; ValueError when it
    // is not a JSON object.
    ObjectPtr get_sysinfo_dict(const std::string& name_or_id) const;

    // Refreshes the cache with every device, online or not, and opens the
    // device named (by name or id) or else the one at `index`; null when
    // neither is given or nothing matches. Offline devices fail (Error).
    std::unique_ptr<TeskQzbpsDevice> get_device(const std::optional<std::string>& name_or_id,
                                                std::optional<std::size_t> index = std::nullopt);
    // The same as a stream; Error when the device is not found.
    std::unique_ptr<TeskQzbpIostream> get_iostream(const std::optional<std::string>& name_or_id,
                                                   std::optional<std::size_t> index = std::nullopt);

    const std::vector<Map>& devices() const { return devices_; }

private:
    TeskQzbpsClient(const std::string& url, std::map<std::string, std::string> proxies,
                    std::optional<std::string> ca_file);
    std::optional<Map> find_record(const std::optional<std::string>& name_or_id, std::optional<std::size_t> index);

    std::vector<Map> devices_;
};

}  // namespace qzbp
