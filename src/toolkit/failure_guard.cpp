/*
 * Turns a caught exception into "kind: message" text and hands it to the project's printer or, for
 * just_try, straight to standard error.
 */
#include "toolkit/failure_guard.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"

namespace qzbp {

namespace {
std::string type_name(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    // The result is a malloc'd buffer, or null on failure, so the name is copied before free(),
    // which accepts null; a failure falls back to the mangled name.
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    return name;
}
}  // namespace

std::string failure_report(const std::exception& e) {
    const auto* err = dynamic_cast<const Error*>(&e);
    return (err ? std::string(err->kind()) : type_name(e)) + ": " + e.what();
}

void print_failure(const std::exception& e, bool flush) {
    std::string text(1, '\n');  // not "\n" + ...: g++ 12 warns falsely (-Wrestrict) on that form
    text += failure_report(e);
    print_error(text);
    if (flush) print_flush();
}

void just_try_log(const char* log, const std::string& report) {
    std::fprintf(stderr, "[ERROR] %s\n%s\n", log, report.c_str());
    std::fflush(stderr);
}

}  // namespace qzbp
