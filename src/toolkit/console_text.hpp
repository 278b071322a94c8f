#pragma once
// JSON text shown on a console.
#include <string>
#include <string_view>

namespace qzbp {

// JSON text (as json_dumps writes it, C0 controls already escaped) made safe
// for a console: DEL and the C1 controls, which JSON leaves raw, become
// \u007f .. \u009f. The result reads back to the same value.
std::string json_console_text(std::string_view json);

}  // namespace qzbp
