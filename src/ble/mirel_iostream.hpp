#pragma once
// MirelIostream: a Mirel BLE transparent-transmission module as a byte
// stream. Each write goes to the module as one characteristic value (the Ovis
// layer above cuts its packets to at most its mtu); reads take what the
// module's notifications brought.
#include <memory>
#include <string>

#include "ble/ble_tp_client.hpp"
#include "transport/iostream.hpp"

namespace qzbp {

class MirelIostream : public Iostream {
public:
    // A read finding nothing waits this long for a notification (unless a
    // receive time-out is set), so that read loops above do not spin.
    static constexpr double READ_WAIT_MS = 5;

    // Creates the client and connects (the result is not checked here: see
    // is_connected()); the name is "BLE({name}, response={True|False})".
    MirelIostream(const std::string& address, std::string rchar_uuid = MIREL_CHAR_READ_UUID,
                  std::string tchar_uuid = MIREL_CHAR_WRITE_UUID, bool write_response = false);
    MirelIostream(const BleDevice& device, std::string rchar_uuid = MIREL_CHAR_READ_UUID,
                  std::string tchar_uuid = MIREL_CHAR_WRITE_UUID, bool write_response = false);
    ~MirelIostream() override;

    void write(ByteView data) override;
    std::optional<Bytes> read(std::size_t rlen = 1) override;
    bool wait_for_data(double timeout_ms = 0) override;
    void flush_input() override;
    void close() override;
    bool need_keepalive() const override { return false; }

    bool is_connected() const { return client_->is_connected(); }
    BLETPClient& client() { return *client_; }

private:
    void init();
    std::unique_ptr<BLETPClient> client_;
    bool write_response_;
};

}  // namespace qzbp
