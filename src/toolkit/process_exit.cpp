#include "toolkit/process_exit.hpp"

#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "toolkit/fd_write.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

void exit_process(int status) {
    try {
        print_finish();
    } catch (...) {
        // nothing may stop the exit
    }
    // What stdio still holds goes out only where it cannot hang the exit.
    if (__fpending(stdout) == 0 || fd_writable(STDOUT_FILENO, 100)) std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace qzbp
