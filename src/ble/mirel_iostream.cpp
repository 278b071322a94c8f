/*
 * Puts a byte-stream face on a BLE client: both constructors build the client and share one
 * connecting step, writes pass through with the response mode fixed at construction, and a read
 * that finds nothing waits once and tries again.
 */
#include "ble/mirel_iostream.hpp"

#include <fmt/format.h>

namespace qzbp {

MirelIostream::MirelIostream(const std::string& address, std::string rchar_uuid, std::string tchar_uuid,
                             bool write_response)
    : client_(std::make_unique<BLETPClient>(address, std::move(rchar_uuid), std::move(tchar_uuid))),
      write_response_(write_response) {
    init();
}

MirelIostream::MirelIostream(const BleDevice& device, std::string rchar_uuid, std::string tchar_uuid,
                             bool write_response)
    : client_(std::make_unique<BLETPClient>(device, std::move(rchar_uuid), std::move(tchar_uuid))),
      write_response_(write_response) {
    init();
}

void MirelIostream::init() {
    client_->connect();
    set_iname(fmt::format("BLE({}, response={})", client_->name(), write_response_ ? "True" : "False"));
    // Runs after connecting, so the stream starts without anything the client had gathered up to
    // this point.
    client_->clear_received();
}

MirelIostream::~MirelIostream() = default;

void MirelIostream::write(ByteView data) { client_->write(data, write_response_); }

std::optional<Bytes> MirelIostream::read(std::size_t rlen) {
    auto got = client_->read(rlen);
    if (got) return got;
    const auto t = timeout();
    // An unset or negative time-out falls back to READ_WAIT_MS; a time-out of 0 is kept and passed
    // on as 0.
    if (client_->wait_for_data(t && *t >= 0 ? *t : READ_WAIT_MS)) return client_->read(rlen);
    return std::nullopt;
}

bool MirelIostream::wait_for_data(double timeout_ms) { return client_->wait_for_data(timeout_ms); }

void MirelIostream::flush_input() { client_->clear_received(); }

void MirelIostream::close() { client_->disconnect(1); }

}  // namespace qzbp
