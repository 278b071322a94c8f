// Command and event names checked by the compiler. This file builds into
// test_client as it is; the ctests of tests/unit/client/CMakeLists.txt
// compile it again with a misspelt name, which must not compile.
#include "protocol/code_tables.hpp"

namespace qzbp::test {
namespace {

constexpr CmdName CHECKED_CMD = "CPULOAD";
constexpr EvtName CHECKED_EVT = "SET_ORV_FLOW_NODE";
static_assert(CHECKED_CMD.text() == "CPULOAD" && CHECKED_EVT.text() == "SET_ORV_FLOW_NODE");

#if defined(QZBP_CMD_NAME_TYPO)
constexpr CmdName TYPO = "CPULAOD";
#elif defined(QZBP_EVT_NAME_TYPO)
constexpr EvtName TYPO = "SET_ORV_FLOW_NOD";
#endif

}  // namespace
}  // namespace qzbp::test
