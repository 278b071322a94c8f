// The device client over BLE: the fake BlueZ on a private bus, a simulated
// device behind the module, every frame through MirelIostream, OvisClient
// and IostreamOvis (ctest: ble_e2e).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "ble_link.hpp"
#include "client/qzbp_client_app.hpp"
#include "protocol/shared_constants.hpp"
#include "toolkit/print.hpp"

namespace qzbp {
namespace {

namespace fs = std::filesystem;

constexpr const char* PASSWORD = "e2e-ble-secret";
constexpr const char* ADDRESS = "C0:00:00:00:00:01";

Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

Bytes file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class BleE2e : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qzbp-ble-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        print_set_level(LEVEL_ERROR);
        ::setenv("QZBPS_SIM_PASSWORD", PASSWORD, 1);
        args.set("retry", Value(3));
        args.set("ack_timeout_ms", Value(2000));
    }
    void TearDown() override {
        if (client) client->destroy();
        client.reset();
        link.reset();
        if (!dir.empty()) fs::remove_all(dir);
    }
    QzbpClientApp& connect(std::vector<std::string> options, std::size_t mtu = 1024, std::size_t mfu = 1024,
                           const std::string& settings = "") {
        options.insert(options.end(), {"--root", (dir / "device").string(), "--run-ms", "120000"});
        link = std::make_unique<e2e::BleLink>(QZBPS_BLUEZ_PATH, ADDRESS, options, mtu, mfu + 12, settings);
        EXPECT_TRUE(link->ok()) << "the device behind the module did not answer";
        args.set("mtu", Value(static_cast<std::int64_t>(mtu)));
        args.set("mfu", Value(static_cast<std::int64_t>(mfu)));
        client = std::make_unique<QzbpClientApp>(link->stream(), &args);
        return *client;
    }

    fs::path dir;
    DataObject args;
    std::unique_ptr<e2e::BleLink> link;
    std::unique_ptr<QzbpClientApp> client;
};

// Tens of KB both ways through the transfer operations, compared byte for
// byte, at several notification sizes and Ovis piece sizes (a piece larger
// than the ATT MTU is one characteristic value, as with the real module).
TEST_F(BleE2e, FileRoundTripIsByteExact) {
    struct Case {
        const char* chunk;
        std::size_t mtu;
    };
    for (const Case k : {Case{"244", 1024}, Case{"20", 244}}) {
        SCOPED_TRACE(k.chunk);
        auto& c = connect({"--chunk", k.chunk}, k.mtu);
        if (!link->ok()) return;
        ASSERT_TRUE(c.req_login(PASSWORD, 30));
        const Bytes content = random_bytes(48 * 1024 + 7, 5);
        const fs::path out = dir / "out.bin";
        std::ofstream(out, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        ASSERT_TRUE(c.req_fileops_write("/ble/big.bin", out.string(), 1024 - 40));
        ASSERT_TRUE(c.req_fileops_read("/ble/big.bin", (dir / "back.bin").string(), 1024 - 40));
        EXPECT_EQ(file_bytes(dir / "back.bin"), content);
        EXPECT_TRUE(c.req_fileops_delete("/ble/big.bin"));
        client->destroy();
        client.reset();
        link.reset();
    }
}

TEST_F(BleE2e, SessionRequests) {
    auto& c = connect({});
    if (!link->ok()) return;
    EXPECT_FALSE(c.req_login("wrong", 30));
    EXPECT_EQ(last_error_status.load(), QZBP_STATUS_PSW);
    ASSERT_TRUE(c.req_login(PASSWORD, 30));
    EXPECT_EQ(c.req_get_sn().value_or(""), "QZSIM0000001");
    EXPECT_TRUE(c.req_logout());
}

// The module drops the link in the middle of a transfer: the transfer fails
// within its time-outs and the client says so; nothing hangs.
TEST_F(BleE2e, ModuleVanishingMidTransferFailsTheTransfer) {
    auto& c = connect({}, 1024, 1024, "vanish=12");
    if (!link->ok()) return;
    ASSERT_TRUE(c.req_login(PASSWORD, 30));
    const Bytes content = random_bytes(32 * 1024, 6);
    const fs::path out = dir / "out.bin";
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    EXPECT_FALSE(c.req_fileops_write("/ble/cut.bin", out.string(), 1024 - 40));
    EXPECT_FALSE(link->ble().is_connected());
}

}  // namespace
}  // namespace qzbp
