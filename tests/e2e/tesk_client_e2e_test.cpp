// The device client through the cloud platform: QzbpClientApp over the Ovis
// tunnel over TeskQzbpIostream, against the simulator's fake platform on
// 127.0.0.1 in this process. Answers come back in the synchronous messages'
// replies; events (the outcomes of flow-graph requests) come through the
// data the platform stored (ctest: tesk_client_e2e).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/qzbp_client_app.hpp"
#include "ovis/iostream_ovis.hpp"
#include "ovis/ovis_client.hpp"
#include "tesk/tesk_iostream.hpp"
#include "tesk/tesk_qzbps_client.hpp"
#include "sim_ovis.hpp"
#include "sim_tesk.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"

namespace qzbp {
namespace {

// The device password is for req_login through the tunnel, the cloud one for the platform account.
// They differ, so mixing them up fails a login.
constexpr const char* DEVICE_PASSWORD = "dev-e2e-71aa";
constexpr const char* CLOUD_PASSWORD = "cloud-e2e-3f09";
constexpr long MFU = 1024;

// Builds the whole path in one process, from the bottom up: hub, platform, cloud session, stream,
// Ovis client, tunnel, device client. Each test gets a fresh set, so no login or flow node carries
// over to the next.
class TeskClientE2e : public ::testing::Test {
protected:
    void SetUp() override {
        // TESK_E2E_LEVEL in the environment overrides the quiet default when a failing run needs
        // more output.
        print_set_level(getenv("TESK_E2E_LEVEL") ? getenv("TESK_E2E_LEVEL") : "ERROR");
        sim::SimConfig dev;
        dev.password = DEVICE_PASSWORD;
        dev.sn = "TESK-E2E";
        dev.event_delay_ms = 5;
        sim::sim_hub_populate(hub, dev, 1);
        sim::SimTeskConfig cfg;
        cfg.password = CLOUD_PASSWORD;
        platform = std::make_unique<sim::SimTeskPlatform>(hub, cfg);
        platform->start();
        // The address comes from the running platform, so start() has to come first.
        cloud = TeskQzbpsClient::create(platform->base_url(), "tesk", CLOUD_PASSWORD);
        // A failed assertion leaves SetUp here with the later pointers still null, which is why
        // TearDown tests client before using it.
        ASSERT_TRUE(cloud->is_auth);
        // Must be the same name as dev.sn above, as it picks the simulated device.
        stream = cloud->get_iostream("TESK-E2E");
        // The second size leaves room for the Ovis header around a full 1024-byte frame.
        ovis = std::make_unique<OvisClient>(*stream, MFU, MFU + OVIS_HEADER_LEN);
        // The address is taken straight from the hub, so no discovery query is needed before the
        // tunnel is made.
        tunnel = std::make_unique<IostreamOvis>(*ovis, std::make_shared<OvisDevice>(hub.device(0).config().mac));
        args.set("retry", Value(2));
        args.set("ack_timeout_ms", Value(3000));
        args.set("mtu", Value(MFU));
        args.set("mfu", Value(MFU));
        client = std::make_unique<QzbpClientApp>(*tunnel, &args);
    }
    void TearDown() override {
        // Taken down in the reverse of SetUp, since client, tunnel and ovis were each built on a
        // reference to the object below.
        if (client) client->destroy();
        client.reset();
        tunnel.reset();
        ovis.reset();
        stream.reset();
        cloud.reset();  // closes its connection: the platform then stops at once
        platform.reset();
    }

    sim::SimOvisHub hub;
    std::unique_ptr<sim::SimTeskPlatform> platform;
    std::shared_ptr<TeskQzbpsClient> cloud;
    std::unique_ptr<TeskQzbpIostream> stream;
    std::unique_ptr<OvisClient> ovis;
    std::unique_ptr<IostreamOvis> tunnel;
    DataObject args;
    std::unique_ptr<QzbpClientApp> client;
};

TEST_F(TeskClientE2e, SessionRequests) {
    auto& c = *client;
    EXPECT_FALSE(c.req_is_login());
    ASSERT_TRUE(c.req_login(DEVICE_PASSWORD, 30));
    EXPECT_TRUE(c.req_is_login());
    EXPECT_EQ(c.req_get_sn().value_or(""), "TESK-E2E");
    EXPECT_TRUE(c.req_logout());
}

TEST_F(TeskClientE2e, FlowGraphNodesWithMultiPieceJsonAndEvents) {
    auto& c = *client;
    ASSERT_TRUE(c.req_login(DEVICE_PASSWORD, 30));
    // Makes the node text 3046 bytes long, so pieces of at most 984 bytes (MFU - 40) number at
    // least four.
    const std::string code(3000, 'x');
    const std::string node = R"({"name": "f1", "type": "function", "code": ")" + code + R"("})";
    const auto set = c.req_set_orv_flow_node_ex(node, MFU - 40, 8000);
    ASSERT_TRUE(set);
    const Value outcome = json_parse(*set);
    ASSERT_TRUE(outcome.is_list()) << *set;
    EXPECT_EQ(outcome.as_list().at(0).as_map().find("$result")->as_int(), 0) << *set;
    // Two names separated by a semicolon. The test only set f1, so inject1 has to exist in the
    // simulator already; f1 is expected first in the list.
    const auto got = c.req_get_orv_flow_node_ex("f1;inject1", 8000);
    ASSERT_TRUE(got);
    const Value nodes = json_parse(*got);
    ASSERT_TRUE(nodes.is_list());
    ASSERT_EQ(nodes.as_list().size(), 2u);
    EXPECT_EQ(nodes.as_list()[0].as_map().find("code")->as_str(), code);
    // The third flow-graph request after the set and the get, which accounts for the minimum of 3
    // below.
    EXPECT_TRUE(c.req_get_orv_flow_sys_info(8000));
    // the outcomes came as events, through the platform's stored data
    EXPECT_GE(platform->entries_served(), 3);
}

}  // namespace
}  // namespace qzbp
