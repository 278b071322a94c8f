#pragma once
// The single way out of the process: drain the printer, flush stdio and end
// without running static destructors under live background threads.

namespace qzbp {

[[noreturn]] void exit_process(int status);

}  // namespace qzbp
