#pragma once
// The test data subcommands: data sent to the device's test function, and
// its result read back, each with the wait for the device's test event.
namespace qzbp {

class Subcmd;

void _subcmd_get_test(Subcmd& s);
void _subcmd_set_test(Subcmd& s);

}  // namespace qzbp
