/*
 * Carries one command line from option parsing to the process's exit status. qzbpcmd_main builds
 * the runner, whose constructor declares the global options, queues the subcommand table and loads
 * the configuration before the run starts. The client is shared by the methods: client_get creates
 * it on first use, _args_clear resets its progress bar, and exit_fin or, after an interrupt,
 * teardown_after_interrupt tears it down. _args_prepare converts typed text in the option record
 * in place, so later readers find bytes and integers there.
 */
#include "cli/qzbpcmd_runner.hpp"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cli/qzbp_client_app_ex.hpp"
#include "cli/qzbpcmd_constants.hpp"
#include "cli/qzbpcmd_errors.hpp"
#include "protocol/code_tables.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/process_exit.hpp"
#include "toolkit/progress.hpp"
#include "toolkit/text.hpp"
#include "toolkit/url_mask.hpp"

namespace qzbp {

namespace {

std::vector<Value> choice_values(std::span<const std::string_view> names) {
    return std::vector<Value>(names.begin(), names.end());
}

// Accepts blanks around the number and an optional 0x, so " 0x1F " gives 31. A bare "0x" is
// refused, because the prefix is only removed when something follows it. With 16 digits the top
// bit may be set and the cast then gives a negative number: FFFFFFFFFFFFFFFF becomes -1, so
// callers have to check the range.
std::int64_t hex_text_to_int(std::string_view text) {
    std::string_view t = trim(text);
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
    // Sixteen digits are exactly 64 bits, so std::stoull cannot overflow. The digit check also
    // keeps out signs and trailing text, which stoull would accept or silently stop at.
    if (t.empty() || t.size() > 16 ||
        !std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        throw ValueError("--tag_flags: not a hexadecimal number: " + std::string(text));
    return static_cast<std::int64_t>(std::stoull(std::string(t), nullptr, 16));
}

}  // namespace

Bytes mac_text_to_bytes(std::string_view text) {
    const auto bad = [&] { throw ValueError("not a hexadecimal MAC text: " + std::string(text)); };
    std::string digits;
    // Blanks leave this flag as it is, so "0A : 22" passes while "0A : : 22" is refused at the
    // second colon.
    bool separated = false;  // a ':' or '-' since the last pair
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (std::isspace(c)) {
            ++i;
            continue;
        }
        if (c == ':' || c == '-') {
            // one separator, and only between two pairs
            if (digits.empty() || separated) bad();
            separated = true;
            ++i;
            continue;
        }
        // a pair must not be split by blanks or separators
        if (i + 1 >= text.size() || !std::isxdigit(c) || !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) bad();
        digits.append(text.substr(i, 2));
        separated = false;
        i += 2;
    }
    // A separator needs a pair after it as well: "0A:" ends the loop with the flag still set and
    // fails here.
    if (separated) bad();
    return hex_parse(digits);
}

QzbpcmdRunner::QzbpcmdRunner(std::span<const SubcmdEntry> table)
    : CmdRunner("qzbpcmd", "QZBP 客户端命令行工具", std::string(QZBPCMD_VERSION)),
      interrupts_at_start_(interrupt_count()) {
    _args_add();
    set_subcommand_group("subcommands", " ", "...");
    // Only pointers to the entries are kept, so the array behind `table` must outlive the runner.
    register_subcommands_on_demand(table);
    load_config();
}

QzbpcmdRunner::~QzbpcmdRunner() = default;

void QzbpcmdRunner::client_set(std::unique_ptr<QzbpClientBase> client) { qzbpc_ = std::move(client); }

// Creation and login happen only while qzbpc_ is empty; a client put in by client_set is therefore
// returned as it is, without options being read or a login being made.
QzbpClientBase& QzbpcmdRunner::client_get() {
    if (!qzbpc_) {
        if (!args_) throw QzbpCmdServerNotFound("not found (mac None)");
        qzbpc_ = QzbpClientAppEx::create(args_);
        const auto sf = subfunc_of(*args_);
        const Value& password = args_->attr("login");
        // Three things must hold for the automatic login: the running subcommand is known, it
        // carries the login flag, and --login or its environment variable gave a text.
        if (sf && (sf->flags & CMD_FLAGS_LOGIN) && password.is_str())
            qzbpc_->app().req_login(password.as_str(), args_->get_int("keep_alive", DEFAULT_KEEP_ALIVE_S));
    }
    return *qzbpc_;
}

void QzbpcmdRunner::_args_add() {
    add_int("--mtu", 1024, "最大传输单元，一般为通信接口的接收缓冲区，如串口接收缓冲区");
    add_int("--mfu", 1024, "最大帧单元");
    add_int("--enter", 0, "自动进入协议模式").choices({0, 1});
    add_int("--exit", 0, "执行完毕强制退出协议模式").choices({0, 1});
    add_text("--login", std::nullopt, "登录密码，带有该选项时会自动登录").env(ENV_LOGIN);
    add_int("--retry", 1, "丢包时的最大重发次数");
    add_int("--ack_timeout_ms", 2000, "qzbp 响应包的超时时间");
    add_int("--progbar", 1, "使能进度条").choices({0, 1});
    add_text("--interface_preferred", std::string(TRANS_INTERFACE[0]), "指定优先使用的通信接口")
        .choices(choice_values(TRANS_INTERFACE));
    add_int("--keep_alive", 30, "登录后的保活时间（S）");
    add_int("--keep_alive_interval", 27, "登录后的保活包发送（S）");
}

void QzbpcmdRunner::_args_prepare(DataObject& args) {
    // A copy, not a reference: the next line replaces "mac" with bytes, and the log must still
    // show the text as it was typed.
    const Value mac_typed = args.attr("mac");
    if (mac_typed.is_str() && !mac_typed.as_str().empty()) args.set_item("mac", mac_text_to_bytes(mac_typed.as_str()));
    // Has to run before the options are logged, so that a password taken from the environment goes
    // through the same masking as a typed one.
    credentials_password_from_env(args);
    const Value& tag_flags = args.attr("tag_flags");
    if (tag_flags.is_str() && !tag_flags.as_str().empty())
        args.set_item("tag_flags", hex_text_to_int(tag_flags.as_str()));
    print_info("version " + std::string(QZBPCMD_VERSION));
    // The level is tested first so that the masked copy and its JSON are built only when they will
    // be printed.
    if (can_print(LEVEL_INFO)) print_info(masked_args_json(args, mac_typed));
    print_flush();
}

void credentials_password_from_env(DataObject& args) {
    for (const auto& [name, env] :
         {std::pair{"mqtt_user", ENV_MQTT_PASSWORD}, std::pair{"tesk_user", ENV_TESK_PASSWORD}}) {
        const Value& v = args.attr(name);
        // Any colon counts as a password part, even with nothing after it: "bob:" stays as typed,
        // while "bob" becomes "bob:" plus the variable's value. An empty variable is treated like
        // an unset one.
        if (!v.is_str() || v.as_str().empty() || v.as_str().find(':') != std::string::npos) continue;
        const char* password = std::getenv(env);
        if (password && *password) args.set_item(name, v.as_str() + ":" + password);
    }
}

// Works on a copy, because the command still needs the real passwords from `args`. The
// fixed-length mask also hides how long a password is.
std::string QzbpcmdRunner::masked_args_json(const DataObject& args, const Value& mac_as_typed) {
    DataObject shown;
    // a URL with user information (a proxy's) shows no password
    for (auto& [name, value] : args.items())
        shown.set_item(name, value.is_str() ? Value(mask_url_password(value.as_str(), PASSWORD_MASK)) : value);
    if (!mac_as_typed.is_null()) shown.set_item("mac", mac_as_typed);
    for (const char* secret : {"login", "new_password"}) {
        // A null option stays null, so the log still tells "no password given" from a masked one.
        if (const Value* v = shown.find(secret); v && !v->is_null()) shown.set_item(secret, PASSWORD_MASK);
    }
    // "user:password": the user stays readable
    for (const char* credentials : {"mqtt_user", "tesk_user"}) {
        const Value* v = shown.find(credentials);
        if (!v || !v->is_str()) continue;
        const std::string& text = v->as_str();
        const auto colon = text.find(':');
        if (colon != std::string::npos) shown.set_item(credentials, text.substr(0, colon + 1) + PASSWORD_MASK);
    }
    return shown.tojson(4);
}

void QzbpcmdRunner::_args_clear(std::optional<int> result) {
    (void)result;
    // Looks at qzbpc_ directly instead of calling client_get, which would connect to a device just
    // to reset a bar.
    if (qzbpc_)
        if (ProgressDisplay* bar = qzbpc_->progress_bar()) bar->reset();
}

void QzbpcmdRunner::result_info(int result) { CmdRunner::result_info(result); }

int QzbpcmdRunner::exit_status(std::optional<int> result) {
    if (!result) return -1;
    // Success is decided before last_error_status is read, so a status left behind by an earlier
    // command cannot turn a good result into a failure.
    if (*result == 0) return 0;
    return last_error_status.load();
}

void QzbpcmdRunner::exit_fin(std::optional<int> result) {
    if (qzbpc_) {
        // A failing tear-down is only printed: the exit status must still be that of the command.
        try {
            qzbpc_->destroy();
        } catch (const std::exception& e) {
            print_error("client tear-down failed:", e.what());
        }
        qzbpc_.reset();
        // lets the closed transport's threads wind down; without a client
        // there is nothing to wait for, so plain runs end at once
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    exit_process(exit_status(result));
}

// Runs destroy() on this thread while a second thread acts as a timer. Does nothing when no client
// was created.
void QzbpcmdRunner::teardown_after_interrupt(double bound_ms) {
    if (!qzbpc_) return;
    // A second Ctrl-C, even one that came before this point, skips the tear-down.
    const int presses = interrupt_count() - interrupts_at_start_;
    // The pending interrupt must be cleared or the tear-down's own waits would end at once. The
    // count is read again afterwards because a press between the first reading and this call would
    // lose its pending mark; the changed count still reveals it.
    clear_interrupt();
    if (presses > 1 || interrupt_count() - interrupts_at_start_ != presses) {
        print_warn("interrupted again: the device is left as it is (logged in, or in protocol mode)");
        return;
    }
    // Every wait checks for an interrupt at least every 100 ms: raising one at
    // the bound ends whatever the tear-down still waits for.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread bound([&] {
        std::unique_lock lock(mu);
        // The predicate makes wait_for return false only if the time ran out with `done` still
        // unset, so an early wake-up raises no interrupt.
        if (!cv.wait_for(lock, std::chrono::duration<double, std::milli>(bound_ms), [&] { return done; }))
            request_interrupt();
    });
    try {
        print_warn(
            fmt::format("interrupted: tearing the client down (at most {} ms; Ctrl-C again skips it)", bound_ms));
        qzbpc_->destroy();
    } catch (const Interrupted&) {
        print_warn("client tear-down cut short: the device may stay logged in until its keep-alive runs out");
    } catch (const std::exception& e) {
        print_error("client tear-down failed:", e.what());
    }
    {
        // `done` is set under the mutex so that the timer thread cannot miss the notification
        // between testing it and going to sleep.
        const std::lock_guard lock(mu);
        done = true;
    }
    cv.notify_all();
    // Must be reached on each path out of the try block: destroying a joinable std::thread
    // terminates the process, and the thread uses locals of this function.
    bound.join();
    // The client object stays: the process ends next, and its destructor
    // would close the transport again, now under a pending interrupt.
}

void qzbpcmd_main(int argc, char** argv, std::span<const SubcmdEntry> table) {
    std::vector<std::string> args(argv + 1, argv + argc);
    set_process_args(args);
    install_startup_hooks();
    // Declared outside the try block so that the interrupt handler can reach it. It is still null
    // there if the interrupt came during construction.
    std::unique_ptr<QzbpcmdRunner> runner;
    try {
        runner = std::make_unique<QzbpcmdRunner>(table);
        runner->run(args);
    } catch (const Interrupted&) {
        // Ctrl-C: reported, then the device is released (logout, or out of
        // protocol mode) within a short bound, so that the next run can log in.
        const int status = print_uncaught(std::current_exception());
        if (runner) runner->teardown_after_interrupt();
        exit_process(status);
    } catch (...) {
        // an unreadable configuration file
        report_uncaught(std::current_exception());
    }
}

}  // namespace qzbp
