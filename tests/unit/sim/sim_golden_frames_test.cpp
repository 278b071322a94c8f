// The simulator against golden frames written out by hand: each golden
// request, sent as it stands, gets exactly the golden answer. The client
// shares the simulator's codec, so exchanges between the two cannot show a
// fault both make alike; these bytes can.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "../../support/golden_frames.hpp"
#include "sim_fixture.hpp"
#include "sim_ovis.hpp"

namespace qzbp::sim::testing {
namespace {

using namespace qzbp::golden;

TEST_F(SimTest, GoldenRequestsGetTheGoldenAnswers) {
    std::filesystem::create_directories(std::filesystem::path(cfg.root) / "logs" / "old");
    std::ofstream(std::filesystem::path(cfg.root) / "logs" / "a.txt") << "abc";
    cfg.cpuload_csv = "task,load\nmain,12\n";
    cfg.forms.direct_diag = true;
    start();
    const struct {
        const char* family;
        const Bytes& request;
        const Bytes& answer;
    } cases[] = {
        // The login first: the others need it. The restart last: it ends the login.
        {"session", kLoginRequest, kLoginAnswer},        {"identity: serial number", kSnGet, kSnAnswer},
        {"identity: MAC address", kMacGet, kMacAnswer},  {"files", kListRequest, kListAnswer},
        {"firmware", kFirmwareSegment, kFirmwareAnswer}, {"diagnostics tables", kCpuloadGet, kCpuloadAnswer},
        {"application log", kAppLogSet, kAppLogAnswer},  {"control", kRestartRequest, kRestartAnswer},
    };
    for (const auto& x : cases) {
        SCOPED_TRACE(x.family);
        const auto out = client->raw(x.request);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(hex_str(out[0].bytes), hex_str(x.answer));
    }
}

TEST(SimGoldenOvis, TheLoginInTheTunnelGetsTheGoldenAnswer) {
    SimOvisHub hub;
    hub.add(std::make_unique<SimDevice>(SimConfig{}));
    const auto out = hub.on_bytes("peer", kOvisLoginRequest);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex_str(out[0].bytes), hex_str(kOvisLoginAnswer));
}

}  // namespace
}  // namespace qzbp::sim::testing
