#include "toolkit/process_exit.hpp"

#include <cstdio>
#include <cstdlib>

#include "toolkit/print.hpp"

namespace qzbp {

void exit_process(int status) {
    try {
        print_done();
    } catch (...) {
        // nothing may stop the exit
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace qzbp
