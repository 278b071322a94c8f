/*
 * Gives the simulator tests a temporary directory, a device and a client, with helpers that reduce
 * answer frames to values a test can compare. A test edits cfg first and then calls start(), which
 * builds the device from it and connects a client. Requests return an optional frame for
 * status_of, data_of or text_of; results that come later are collected with event(). raw() goes
 * round engine and stream, so its answers come back at once with their delays unapplied.
 */
#pragma once
// A simulated device wired to the request engine over the in-memory stream:
// every write of the engine is answered by the device on the writer's thread,
// with the device's delays applied by the stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame_log.hpp"
#include "protocol/code_tables.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/request_engine.hpp"
#include "sim_device.hpp"
#include "toolkit/data_object.hpp"
#include "toolkit/rbuffer.hpp"
#include "toolkit/time.hpp"
#include "toolkit/wbuffer.hpp"
#include "transport/memory_iostream.hpp"

namespace qzbp::sim::testing {

// A missing frame and a frame without a status both give 1, so a check against 0 fails for either.
inline std::int32_t status_of(const std::optional<Bytes>& frame) {
    if (!frame) return 1;
    return qz_frame_status(*frame).value_or(1);  // 1: no status at all
}

// Payload after the status, trailer excluded.
inline Bytes data_of(const std::optional<Bytes>& frame) {
    if (!frame || frame->size() < QZ_RESPOND_ACK_LEN) return {};
    return Bytes(frame->begin() + 16, frame->end() - 2);
}

inline std::string text_of(const std::optional<Bytes>& frame) {
    const Bytes d = data_of(frame);
    return std::string(d.begin(), std::find(d.begin(), d.end(), 0));
}

// The zero is added to an empty string too: str_z("") is one byte, not none.
inline Bytes str_z(std::string_view s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

class SimClient {
public:
    SimClient(SimDevice& dev, std::string peer, int retry = 0, int ack_ms = 300)
        : dev_(dev), peer_(std::move(peer)), ios_("sim", 5) {
        args_.set("retry", Value(retry));
        args_.set("ack_timeout_ms", Value(ack_ms));
        args_.set("wait_event_ms", Value(2000));
        ios_.set_record_writes(false);
        // The callback captures this, so the client must stay at its address while the stream can
        // call it.
        ios_.set_peer([this](ByteView w, MemoryIostream& self) {
            for (auto& o : dev_.on_bytes(peer_, w)) self.feed(o.bytes, o.delay_ms);
        });
        engine_ = std::make_unique<comm>(args_, ios_);
    }

    std::optional<Bytes> req(std::string_view name, ByteView arg = {}, bool isset = true) {
        return engine_->req_cmd(name, arg, isset);
    }
    std::int32_t st(std::string_view name, ByteView arg = {}, bool isset = true) {
        return status_of(req(name, arg, isset));
    }

    // The next event named `name` (other frames are skipped), or absent.
    std::optional<Bytes> event(std::string_view name, double timeout_s = 2.0) {
        const int want = qz_event_find_by_name(name)->id;
        const double end = time_now_ms() + timeout_s * 1000;
        while (time_now_ms() < end) {
            std::optional<Bytes> f;
            try {
                // Waits in short slices so that the deadline is checked between them; an exception
                // costs one slice and the search goes on.
                f = engine_->event_recv(0.05);
            } catch (const std::exception&) {
                continue;
            }
            if (!f) continue;
            const auto h = qz_header_decode(*f);
            if (h && h->has_kind_header && h->kind == QZ_TRANS_TYPE_EVENT && h->id == want) return f;
        }
        return std::nullopt;
    }

    // Raw bytes straight to the device; what it sent back, unwrapped.
    std::vector<SimOut> raw(ByteView bytes) { return dev_.on_bytes(peer_, bytes); }

    bool login(std::string_view pw = QZBP_DEFAULT_PASSWORD, std::uint32_t keep = 30) {
        // The first word picks the AUTH operation, 0 being the login; then come the keep value and
        // the password, in that order.
        WBuffer w;
        w.write_uint32(0);
        w.write_uint32(keep);
        w.write_str(pw);
        return st("AUTH", w.data) == 0;
    }

    comm& engine() { return *engine_; }
    MemoryIostream& stream() { return ios_; }

private:
    SimDevice& dev_;
    std::string peer_;
    DataObject args_;
    MemoryIostream ios_;
    // Declared last, so it is destroyed first, while the stream and arguments it was built from
    // still exist.
    std::unique_ptr<comm> engine_;
};

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qzbps-sim-XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, so tmp_ can be taken from
        // pattern only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        tmp_ = pattern;
        cfg.root = (tmp_ / "root").string();
        cfg.event_delay_ms = 1;
    }
    void TearDown() override {
        // The client holds a reference to the device and must go first; the directory goes last,
        // when no device uses it.
        client.reset();
        dev.reset();
        std::filesystem::remove_all(tmp_);
    }
    void start() {
        dev = std::make_unique<SimDevice>(cfg);
        client = std::make_unique<SimClient>(*dev, "client-a");
    }
    void start_logged_in() {
        start();
        ASSERT_TRUE(client->login());
    }

    SimConfig cfg;
    std::filesystem::path tmp_;
    std::unique_ptr<SimDevice> dev;
    std::unique_ptr<SimClient> client;
};

}  // namespace qzbp::sim::testing
