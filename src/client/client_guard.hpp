#pragma once
// The failure guard of the client's request operations: a failure raised
// inside is reported at error level as a line break, the failure's kind and
// message, and the operation where it arose; the console is flushed and the
// operation gives false (an empty result). A user interrupt (qzbp::Interrupted)
// is not an std::exception and always reaches the caller.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "toolkit/failure_guard.hpp"

namespace qzbp {

// Reports `e` as a failure of client operation `op` and flushes the console.
void report_client_failure(const char* op, const std::exception& e);

// Prints a decoded answer record at info level, followed by an empty line.
void print_answer_record(const std::string& text);

template <typename F>
auto client_guard(const char* op, F&& body) -> guard_detail::guarded_t<std::invoke_result_t<F>> {
    try {
        return guard_detail::call(std::forward<F>(body));
    } catch (const std::exception& e) {
        report_client_failure(op, e);
        return {};
    }
}

}  // namespace qzbp
