#include "client/client_guard.hpp"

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
    if (can_print(LEVEL_INFO)) print_info(text + "\n");
}

}  // namespace qzbp
