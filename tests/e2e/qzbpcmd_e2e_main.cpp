// qzbpcmd with subcommands of the end-to-end tests instead of the device ones.
#include "cli/qzbpcmd_constants.hpp"
#include "cli/qzbpcmd_runner.hpp"
#include "cli/subcmd_console.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/time.hpp"

namespace {

using qzbp::CmdResult;
using qzbp::DataObject;
using qzbp::Subcmd;

// Each entry pairs a name with a function that registers its command on the Subcmd it is given.
// The handlers written here end in different ways (an exception, true, a number, an empty result),
// so the runner meets each of these without a device.
constexpr qzbp::SubcmdEntry kTable[] = {
    {"_subcmd_boom",
     [](Subcmd& s) {
         s.subcmd_create({"boom", [](DataObject&) -> CmdResult { throw qzbp::ValueError("boom failed"); }});
     }},
    {"_subcmd_console", qzbp::_subcmd_console},
    {"_subcmd_flood",
     [](Subcmd& s) {
         auto& p = s.subcmd_create({"flood", [](DataObject& a) -> CmdResult {
                                        const auto n = a.get_int("lines");
                                        // With 80 dots a line, the default 1000 lines come to more
                                        // than 80,000 characters of output.
                                        const std::string pad(80, '.');
                                        for (std::int64_t i = 0; i < n; ++i) {
                                            // Called before each line, so that an interrupt can
                                            // take effect in mid-flood and not only after the last
                                            // line.
                                            qzbp::check_interrupt();
                                            qzbp::notice(qzbp::PrintOpts{.use_prefix = false}, "flood", i, pad);
                                        }
                                        return true;
                                    }});
         p.add_int("--lines", 1000, "lines to print");
     }},
    {"_subcmd_get_sn",
     [](Subcmd& s) {
         auto& p =
             s.subcmd_create({"get_sn",
                              [](DataObject& a) -> CmdResult {
                                  // No device is asked: the handler prints the --devices value it
                                  // received, which shows what reached it.
                                  qzbp::notice(qzbp::PrintOpts{.use_prefix = false}, "devices=" + a.get_str("devices"));
                                  return true;
                              }},
                             {}, qzbp::CMD_FLAGS_LOGIN, std::nullopt, "读取序列号");
         p.add_text("--devices", std::nullopt, "设备信息的文件路径").required();
         p.add_text("--mac", std::nullopt, "目标设备的 mac 地址");
         p.add_int("--id", 0, "id");
     }},
    {"_subcmd_is_login",
     [](Subcmd& s) {
         // A number instead of a bool, so this result is neither plain true nor plain false.
         s.subcmd_create({"is_login", [](DataObject&) -> CmdResult { return -2; }});
     }},
    {"_subcmd_nothing",
     [](Subcmd& s) {
         s.subcmd_create({"nothing", [](DataObject&) -> CmdResult { return {}; }});
     }},
    {"_subcmd_wait",
     [](Subcmd& s) {
         s.subcmd_create({"wait", [](DataObject&) -> CmdResult {
                              qzbp::notice(qzbp::PrintOpts{.use_prefix = false}, "waiting");
                              // Flushed before the 20 s sleep; otherwise "waiting" could sit in a
                              // buffer, and whoever watches the output could not tell that the
                              // handler is running.
                              qzbp::print_flush();
                              qzbp::sleep_ms(20000);
                              return true;
                          }});
     }},
};

}  // namespace

// main has no return statement, so if qzbpcmd_main returns, the process ends with 0; any other
// status must be set inside that call.
int main(int argc, char** argv) { qzbp::qzbpcmd_main(argc, argv, kTable); }
