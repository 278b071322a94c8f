#include "client/client_guard.hpp"

#include "toolkit/console_text.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

void report_client_failure(const char* op, const std::exception& e) {
    std::string text(1, '\n');
    text += failure_report(e);
    text += "\n    raised in QzbpClientApp::";
    text += op;
    print_error(text);
    print_flush();
}

void print_answer_record(const std::string& text) {
    // the record holds the device's text: its C1 controls escaped like JSON escapes the C0 ones
    if (can_print(LEVEL_INFO)) print_info(json_console_text(text) + "\n");
}

}  // namespace qzbp
