// qzbpcmd: one subcommand per invocation, a result line, an exit status.
#include "cli/qzbpcmd_runner.hpp"

int main(int argc, char** argv) { qzbp::qzbpcmd_main(argc, argv); }
