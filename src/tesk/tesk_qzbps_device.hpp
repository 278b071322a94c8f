#pragma once
// TeskQzbpsDevice: one online device behind the cloud platform. send_req
// carries bytes to the device as a synchronous message and returns its
// answer; the device's events and log records are fetched from the data
// the platform stored for it, polled from a timestamp that moves forward
// with every poll that found something.
//
// Each poll's entries go into a bounded last-in-first-out queue and are
// handed out one per call, the last listed first: the platform lists stored
// data newest first, so they come out in the order the device sent them.
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "toolkit/bytes.hpp"
#include "toolkit/data_object.hpp"

namespace qzbp {

class TeskQzbpsClient;

class TeskQzbpsDevice {
public:
    static constexpr std::size_t APPLOG_QUEUE_MAX = 100;
    // Events of one poll: a long answer comes as many event pieces (a
    // flow-graph answer of 20,000 bytes is 21 of them), all of which must
    // be kept until they are read.
    static constexpr std::size_t QZBPEVENT_QUEUE_MAX = 256;
    static constexpr long SEND_TIMEOUT_MS = 5000;
    static constexpr double POLL_PAUSE_MS = 1000;

    // Takes the fields of the thing's record; the device must be online
    // (Error with the record otherwise).
    TeskQzbpsDevice(std::shared_ptr<TeskQzbpsClient> client, const Map& record);

    // The device's answer bytes, or null.
    std::optional<Bytes> send_req(ByteView bytes);
    // The next stored event or log record, or null.
    std::optional<Bytes> get_qzbp_event(double timeout_ms = 3000, std::optional<double> begin_time_ms = std::nullopt);
    std::optional<Bytes> get_qzbp_log(double timeout_ms = 3000, std::optional<double> begin_time_ms = std::nullopt);
    // The device state from the platform, or null.
    std::optional<Value> query();
    // Reads the state into devinfo(); its "is_online", null when reading failed.
    std::optional<bool> is_online();

    const std::string& name() const { return name_; }
    const std::string& custom_fn() const { return custom_fn_; }
    const std::optional<Value>& devinfo() const { return _devinfo; }
    double last_qzbpevent_timestamp() const { return last_qzbpevent_timestamp_; }
    double last_applog_timestamp() const { return last_applog_timestamp_; }
    std::size_t queued_events() const { return qzbpevent_queue_.size(); }

private:
    struct Group {
        const char* name;
        std::deque<Bytes>& queue;
        std::size_t max;
        double& timestamp;
        std::deque<std::string>& seen;
    };
    std::optional<Bytes> next_of(Group g, double timeout_ms, std::optional<double> begin_time_ms);
    // Polls one group; the number queued, or null when an answer could not be read.
    std::optional<std::size_t> _get_log(Group& g, double begin_time_ms, double timeout_ms);

    std::shared_ptr<TeskQzbpsClient> client_;
    Value info_model_id_, third_things_id_, things_id_, things_type_;
    std::string custom_fn_, name_;
    double last_applog_timestamp_ = 0;
    double last_qzbpevent_timestamp_ = 0;
    std::deque<Bytes> applog_queue_, qzbpevent_queue_;
    // Entries already handed out, by their text: a poll from a timestamp cut
    // to whole seconds lists the last second's entries again.
    std::deque<std::string> applog_seen_, qzbpevent_seen_;
    std::optional<Value> _devinfo;
};

bool tesk_is_true(const Value* v);

}  // namespace qzbp
