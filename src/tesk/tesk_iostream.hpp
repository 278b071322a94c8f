#pragma once
// TeskQzbpIostream: the byte stream to one device through the cloud
// platform. A write is one synchronous message whose answer goes into the
// read-ahead; a read with an empty read-ahead polls the device's stored
// events, then its stored log records (each poll that finds nothing pauses
// a second, so an idle read takes about two seconds).
#include <memory>

#include "tesk/tesk_qzbps_device.hpp"
#include "toolkit/data_object.hpp"
#include "transport/iostream_rbuffer.hpp"

namespace qzbp {

class TeskQzbpsClient;

class TeskQzbpIostream : public IostreamRbuffer {
public:
    static constexpr double READ_POLL_MS = 10;

    // Named "TeskQzbpIostream({name})"; the device must be online (Error).
    TeskQzbpIostream(std::shared_ptr<TeskQzbpsClient> client, const Map& record);

    void write(ByteView data) override;
    void close() override {}
    bool need_keepalive() const override { return false; }

    TeskQzbpsDevice& device() { return device_; }

protected:
    std::optional<Bytes> read_low() override;

private:
    std::shared_ptr<TeskQzbpsClient> client_;
    TeskQzbpsDevice device_;
};

// Logs in and opens the stream named by a record of settings: "tesk_url",
// "tesk_user" ("user:password"), optional "tesk_proxy" (for http and https)
// and "tesk_devid" (the device's name or id on the platform). Also
// iostream_gen's "tesk" kind. Error when the login is refused or the device
// is not there or offline.
std::unique_ptr<TeskQzbpIostream> tesk_iostream_open(const DataObject& config);

}  // namespace qzbp
