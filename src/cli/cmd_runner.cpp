/*
 * Carries one command line from parsing to exit status. run() calls run_step(), which loads the
 * configuration if there is none yet, parses, sets up logging and calls the function stored in the
 * record's "subfunc" entry, or _cmd_func() without one. subcmd_create() plants that entry as a
 * parser default and subfunc_of() reads it back, so both must agree on its type. Failures become
 * an optional result: empty for a command line that was not run, -1 for an error, otherwise the
 * command's status. result_info() and exit_fin() turn this into the closing line and the process
 * status.
 */
#include "cli/cmd_runner.hpp"

#include <cxxabi.h>
#include <csignal>
#include <pthread.h>

#include <cstdlib>
#include <typeinfo>

#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/process_exit.hpp"
#include "toolkit/time.hpp"

namespace qzbp {

namespace {

constexpr const char* LEVEL_NAMES = "['DEBUG', 'INFO', 'WARN', 'ERROR', 'NOTICE', 'CRITICAL']";

// The demangler allocates its result with malloc, so the text is copied before std::free; on
// failure the raw name is used, and freeing null does nothing.
std::string demangle(const char* name) {
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && plain ? plain : name;
    std::free(plain);
    return out;
}

// A level option may come as a name or, from a configuration file, a number.
int level_of(const Value& v) {
    return v.is_int() ? loglevel_int(static_cast<int>(v.as_int())) : loglevel_int(v.as_str());
}

}  // namespace

std::string SubFunc::text() const {
    return "cmd_name=" + cmd_name + " func=" + func.name + " flags=" + std::to_string(flags) +
           " prepare_func=" + (prepare_func ? prepare_func.name : std::string("None")) + " ";
}

// The cast back to SubFunc is unchecked, so nothing but subcmd_create() may store an opaque value
// under "subfunc". A value of another kind gives null here and is treated as no subcommand.
std::shared_ptr<SubFunc> subfunc_of(const DataObject& args) {
    const Value* v = args.find("subfunc");
    if (!v || !v->is_opaque()) return nullptr;
    return std::static_pointer_cast<SubFunc>(v->as_opaque().ptr);
}

ArgsParserWithConfig& SubcmdBase::subcmd_create(CmdFunc func, PrepareFunc prepare_func, int flags,
                                                std::optional<std::string> cmd_name, std::optional<std::string> help) {
    auto sf = std::make_shared<SubFunc>();
    // The name must be read before func is moved into the SubFunc on the next line; the help
    // default below therefore takes it from sf->func.
    sf->cmd_name = cmd_name.value_or(func.name);
    sf->func = std::move(func);
    sf->flags = flags;
    sf->prepare_func = std::move(prepare_func);
    ArgsParserWithConfig& parser = subcmd_parent().add_subparser(sf->cmd_name, help.value_or(sf->func.name));
    const std::string text = sf->text();
    parser.set_defaults("subfunc", Opaque{sf, text});
    return parser;
}

CmdRunner::CmdRunner(std::string prog, std::string description, std::string version)
    : ArgsParserWithConfig(std::move(prog), std::move(description)) {
    set_version(version, "软件版本：" + version);
    add_text("--config", "./config.json",
             std::string("默认配置文件（键名为长选项名，支持 .json 和 ") + SETTINGS_MODULE_SUFFIX + " 文件）")
        .type(FilePathType(false, {".json", SETTINGS_MODULE_SUFFIX}));
    add_int("--logc", 1, "使能调试 log 输出到控制台").choices({0, 1});
    add_text("--logc_level", "ERROR", std::string("log 等级，可取值：") + LEVEL_NAMES);
    add_int("--logf", 1, "使能调试 log 输出到文件").choices({0, 1});
    add_text("--logf_level", "INFO", "log 等级");
    add_text("--logf_path", std::nullopt, "log 的文件路径");
    add_int("--logf_size", 104857600, "log 文件保存的最大大小");
    add_int("--logf_days", 7, "log 文件保存的最大天数");
    add_int("--logf_count", 7, "log 文件保存的最大数量");
}

void CmdRunner::setup_logging(const DataObject& args) {
    if (args.get_int("logc", 1) != 0) print_on();
    else print_off();
    print_set_level(level_of(args.attr("logc_level")));
    const Value& path = args.attr("logf_path");
    // --logf is on by default but --logf_path has no default, so no log file is begun until a path
    // is given.
    if (args.get_int("logf", 1) != 0 && path.is_str() && !path.as_str().empty()) {
        begin_log(path.as_str(), level_of(args.attr("logf_level")), args.get_int("logf_count"),
                  args.get_int("logf_size"), args.get_int("logf_days"));
    }
}

std::optional<int> CmdRunner::run_step(const std::vector<std::string>& arguments) {
    std::optional<int> result;
    try {
        // The configuration must be in place before parsing because options take defaults from it;
        // a map loaded earlier is reused on later calls.
        if (!config()) load_config();
        std::shared_ptr<DataObject> parsed = parse_args(arguments);
        setup_logging(*parsed);
        // Stored before preparation so that result_info() can name the subcommand even when
        // _args_prepare() or the command throws. A rejected command line leaves the previous
        // record in place.
        args_ = parsed;
        _args_prepare(*parsed);
        if (const auto sf = subfunc_of(*parsed)) {
            if (sf->prepare_func) sf->prepare_func.fn(*parsed);
            result = sf->func.fn(*parsed).normalised();
        } else {
            result = _cmd_func(*parsed).normalised();
        }
    } catch (const ArgsParseArgmentError& e) {
        if (e.status() != 0) sleep_ms(200);  // 0: help or version shown inside a console
        result.reset();
    } catch (const Interrupted&) {
        // An interrupt still gets its clean-up call, with -1, and then goes on to the caller
        // instead of becoming a result.
        _args_clear(-1);
        throw;
    } catch (const std::exception&) {
        const FailureInfo info = describe_failure(std::current_exception());
        print_error("\n" + info.type + ": " + info.message);
        result = -1;
    }
    // This stands outside the try block, so an exception from _args_clear() reaches the caller of
    // run_step().
    _args_clear(result);
    return result;
}

void CmdRunner::run(const std::vector<std::string>& arguments) {
    const std::optional<int> result = run_step(arguments);
    if (result) result_info(*result);
    exit_fin(result);
    std::abort();  // exit_fin never returns; an override that does is a bug
}

void CmdRunner::result_info(int result) {
    std::string runner = "[QzbpcmdRunner";
    if (args_)
        if (const auto sf = subfunc_of(*args_)) runner.append(".").append(sf->cmd_name);
    runner += ']';
    std::string clock = "[";
    clock.append(strftime_now("%H:%M:%S", true)).append("]");
    print(PrintOpts{.use_prefix = false});
    notice(PrintOpts{.use_prefix = false}, clock, runner, result == 0 ? "__TRUE__" : "__FALSE__");
    print_flush();
}

// An empty optional does not compare equal to 0, so a run without a result ends with -1 too: 0
// gives 0, while 3, -1 and empty give -1.
void CmdRunner::exit_fin(std::optional<int> result) { exit_process(result == 0 ? 0 : -1); }

// The failure is rethrown so that the catch clauses can sort it by type. Error comes before
// std::exception to report its kind() rather than a demangled class name; a null pointer gives
// "unknown".
FailureInfo describe_failure(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
        return {"unknown", ""};
    } catch (const Error& e) {
        return {e.kind(), e.what()};
    } catch (const std::exception& e) {
        return {demangle(typeid(e).name()), e.what()};
    } catch (const Interrupted&) {
        return {"Interrupted", "interrupted by the user"};
    } catch (...) {
        return {"unknown", ""};
    }
}

void report_uncaught(std::exception_ptr failure) { exit_process(print_uncaught(failure)); }

int print_uncaught(std::exception_ptr failure) {
    const FailureInfo info = describe_failure(failure);
    bool interrupted = false;
    try {
        // The second rethrow settles the exit status apart from the printing below, so a failing
        // print cannot change 130 into 1.
        if (failure) std::rethrow_exception(failure);
    } catch (const Interrupted&) {
        interrupted = true;
    } catch (...) {}
    try {
        print_critical("\n" + info.type + ": " + info.message);
        notice(PrintOpts{.use_prefix = false}, "Exception " + info.type + ": " + info.message);
    } catch (...) {
        // the report must not stop the exit
    }
    return interrupted ? 130 : 1;
}

void install_startup_hooks() {
    pthread_setname_np(pthread_self(), "main");
    install_interrupt_handler();
    // A reader that goes away (qzbpcmd ... | head -1) is a failed write, not
    // the end of the process: the console stops and the run ends through its
    // usual exit (client tear-down, log file closed).
    std::signal(SIGPIPE, SIG_IGN);
    // A terminate handler must not return, which report_uncaught() guarantees. Without an active
    // exception it receives null and reports "unknown".
    std::set_terminate([] { report_uncaught(std::current_exception()); });
}

}  // namespace qzbp
