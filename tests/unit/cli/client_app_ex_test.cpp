// Connection set-up failures of the client kinds, before anything is sent.
#include <gtest/gtest.h>

#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_errors.hpp"

namespace qzbp {
namespace {

// Takes a Value and not a list so that a null one can stand for a missing MAC. No transport member
// is set here.
std::shared_ptr<DataObject> options(Value mac) {
    auto args = std::make_shared<DataObject>();
    args->set_item("mac", std::move(mac));
    args->set_item("mtu", 1024);
    args->set_item("mfu", 1024);
    args->set_item("progbar", 0);
    return args;
}

TEST(QzbpClientAppEx, WithoutAMacNoDeviceIsFound) {
    EXPECT_THROW(QzbpClientAppEx::create(options(Value())), QzbpCmdServerNotFound);
}

TEST(QzbpClientAppEx, AnEntryWithoutTransportFailsToOpenForEveryKind) {
    // The empty string stands for a run without a compat flag, so the default kind is tried as
    // well.
    for (const char* flag : {"", "compat_qzbps_server_1_0_x", "compat_qzbps_server_0_1_4"}) {
        auto args = options(List{Value(2), Value(0x51), Value(0x5a), Value(0), Value(0), Value(1)});
        if (*flag) args->set_item(flag, true);
        try {
            QzbpClientAppEx::create(args);
            // Reached only if create returns; an exception of another type leaves the loop and
            // fails the test too.
            ADD_FAILURE() << "no failure for " << flag;
        } catch (const QzbpCmdOpenError& e) {
            EXPECT_NE(std::string(e.what()).find("no transport"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace qzbp
