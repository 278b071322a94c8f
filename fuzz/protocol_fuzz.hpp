#pragma once
// Shared pieces of the protocol fuzz targets.
#include <cstdlib>

#include "toolkit/print.hpp"

namespace qzbp::fuzz {

// A broken property is a finding: stop with a crash the fuzzer records.
inline void check(bool ok) {
    if (!ok) std::abort();
}

// Console output off once per process: garbage input makes the codec talk.
inline void quiet() {
    static const bool done = (print_off(), true);
    (void)done;
}

}  // namespace qzbp::fuzz
