// The device client against qzbps-sim through a real mosquitto broker on
// 127.0.0.1 (started by each test): login, a file round trip of a few hundred
// KB through the transfer operations, and random bytes published on both
// topics while the client works (ctest: mqtt_client_e2e).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/mosquitto_broker.hpp"
#include "client/qzbp_client_app.hpp"
#include "e2e_files.hpp"
#include "mqtt_sim.hpp"
#include "protocol/shared_constants.hpp"
#include "toolkit/print.hpp"
#include "toolkit/time.hpp"

namespace qzbp {
namespace {

namespace fs = std::filesystem;

constexpr long MFU = 1024;
constexpr const char* PASSWORD = "mqtt-e2e-secret";

using e2e::get;
using e2e::put;
using e2e::random_bytes;

// Publishes random messages of up to 2 KB on `topic` until stopped.
class Noise {
public:
    Noise(const std::string& url, const std::string& topic) {
        stream_ = std::make_unique<MqttIostream>(
            mqtt_params_from(mqtt_conn_params_gen(url, std::nullopt, std::nullopt, "qzbp-noise/none", topic, 0)));
        thread_ = std::thread([this] {
            std::mt19937 gen(7);
            while (!stop_) {
                Bytes msg(1 + gen() % 2048);
                for (auto& b : msg) b = static_cast<std::uint8_t>(gen());
                stream_->write(msg);
                sent_ += msg.size();
                sleep_ms(2);
            }
        });
    }
    ~Noise() {
        stop_ = true;
        thread_.join();
    }
    std::size_t sent() const { return sent_; }

private:
    std::unique_ptr<MqttIostream> stream_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

class MqttClientE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.ok()) << broker.error();
        std::string tmpl = (fs::temp_directory_path() / "qzbp-mqtt-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        print_set_level(LEVEL_ERROR);
        ::setenv("QZBPS_SIM_PASSWORD", PASSWORD, 1);
        sim = e2e::mqtt_sim_tunnel(QZBPS_SIM_PATH, broker.url(),
                                   {"--root", (dir / "device").string(), "--run-ms", "120000"}, 2 * MFU);
        ASSERT_TRUE(sim->ok()) << "the simulated device did not report through the broker";
        args.set("retry", Value(3));
        args.set("ack_timeout_ms", Value(1000));
        args.set("mtu", Value(MFU));
        args.set("mfu", Value(MFU));
        client = std::make_unique<QzbpClientApp>(sim->stream(), &args);
    }
    void TearDown() override {
        if (client) client->destroy();
        client.reset();
        sim.reset();
        if (!dir.empty()) fs::remove_all(dir);
    }

    testing::MosquittoBroker broker;
    fs::path dir;
    DataObject args;
    std::unique_ptr<e2e::SimTunnel> sim;
    std::unique_ptr<QzbpClientApp> client;
};

TEST_F(MqttClientE2e, LoginAndIdentity) {
    EXPECT_FALSE(client->req_is_login());
    EXPECT_FALSE(client->req_login("wrong", 30));
    ASSERT_TRUE(client->req_login(PASSWORD, 30));
    EXPECT_TRUE(client->req_is_login());
    EXPECT_EQ(client->req_get_sn().value_or(""), "QZSIM0000001");
    EXPECT_TRUE(client->req_logout());
}

TEST_F(MqttClientE2e, FileRoundTripIsByteExact) {
    ASSERT_TRUE(client->req_login(PASSWORD, 30));
    const Bytes content = random_bytes(300 * 1024 + 17, 1);
    put(dir / "out.bin", content);
    ASSERT_TRUE(client->req_fileops_write("/data/big.bin", (dir / "out.bin").string(), MFU - 40));
    EXPECT_EQ(get(dir / "device" / "data" / "big.bin"), content);
    ASSERT_TRUE(client->req_fileops_read("/data/big.bin", (dir / "back.bin").string(), MFU - 40));
    EXPECT_EQ(get(dir / "back.bin"), content);
}

// Random bytes on the client's subscribe topic and on the devices' topic
// while the client works: nothing crashes, the Ovis layer finds its packets
// again, and the client's read-ahead stays within its bound.
TEST_F(MqttClientE2e, RandomBytesOnBothTopicsAreSurvived) {
    ASSERT_TRUE(client->req_login(PASSWORD, 30));
    const Bytes content = random_bytes(64 * 1024 + 5, 2);
    put(dir / "out.bin", content);
    {
        Noise to_client(broker.url(), e2e::CLIENT_SUB_TOPIC);
        Noise to_devices(broker.url(), e2e::CLIENT_PUB_TOPIC);
        int answered = 0;
        for (int i = 0; i < 20; ++i) answered += client->req_get_sn().value_or("") == "QZSIM0000001";
        EXPECT_GE(answered, 18);  // a request may be lost to a header made of noise; retries cover most
        ASSERT_TRUE(client->req_fileops_write("/noisy.bin", (dir / "out.bin").string(), MFU - 40));
        ASSERT_TRUE(client->req_fileops_read("/noisy.bin", (dir / "back.bin").string(), MFU - 40));
        EXPECT_GT(to_client.sent(), 0u);
        EXPECT_LE(dynamic_cast<MqttIostream&>(sim->medium()).buffered(), MQTT_READ_AHEAD_MAX);
    }
    EXPECT_EQ(get(dir / "back.bin"), content);
    // the device is still there and answers at once
    EXPECT_EQ(client->req_get_sn().value_or(""), "QZSIM0000001");
}

}  // namespace
}  // namespace qzbp
