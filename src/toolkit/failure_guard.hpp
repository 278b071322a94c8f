#pragma once
// Failure guards: run an operation and turn a failure (any std::exception)
// into a printed report and a return value. A user interrupt (qzbp::Interrupted)
// is not an std::exception and always passes through, except in just_try.
//
//   bool ok = except_wrapper([&] { client.req_get_sn(); });     // void -> bool
//   std::optional<int> n = except_wrapper([&] { return count(); });
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace qzbp {

// "{kind}: {message}" - the kind is the project's failure kind (ValueError,
// ...) or the C++ type name for other exceptions.
std::string failure_report(const std::exception& e);

// Prints "\n" + failure_report(e) at the error level; with `flush` waits until
// the printer delivered it.
void print_failure(const std::exception& e, bool flush);

namespace guard_detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_shared : std::false_type {};
template <typename T>
struct is_shared<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct is_unique : std::false_type {};
template <typename T>
struct is_unique<std::unique_ptr<T>> : std::true_type {};

// What a guarded call returns: bool for bool and void operations (true when a
// void operation succeeded); optionals and pointers as they are (empty after
// a failure); any other T as std::optional<T>.
template <typename Result, typename R = std::remove_cvref_t<Result>>
using guarded_t = std::conditional_t<
    std::is_void_v<R> || std::is_same_v<R, bool>, bool,
    std::conditional_t<is_optional<R>::value || is_shared<R>::value || is_unique<R>::value || std::is_pointer_v<R>, R,
                       std::optional<R>>>;

template <typename F, typename... Args>
guarded_t<std::invoke_result_t<F, Args...>> call(F&& op, Args&&... args) {
    using R = std::invoke_result_t<F, Args...>;
    if constexpr (std::is_void_v<R>) {
        std::forward<F>(op)(std::forward<Args>(args)...);
        return true;
    } else {
        return guarded_t<R>(std::forward<F>(op)(std::forward<Args>(args)...));
    }
}

}  // namespace guard_detail

// Runs `op(args...)`. On a failure prints it at the error level, flushes the
// printer and returns false (an empty result).
template <typename F, typename... Args>
auto except_wrapper(F&& op, Args&&... args) -> guard_detail::guarded_t<std::invoke_result_t<F, Args...>> {
    try {
        return guard_detail::call(std::forward<F>(op), std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        print_failure(e, true);
        return {};
    }
}

// need_ret form: returns op()'s result, or `retval` after a failure (printed,
// no flush), calling exit_func() first when given.
template <typename F, typename R, typename Exit = std::nullptr_t>
R except_wrapper_ex(F&& op, R retval, Exit&& exit_func = nullptr) {
    try {
        return static_cast<R>(std::forward<F>(op)());
    } catch (const std::exception& e) {
        print_failure(e, false);
        if constexpr (!std::is_null_pointer_v<std::decay_t<Exit>>) exit_func();
        return retval;
    }
}

// Form without a result (need_ret false).
template <typename F, typename Exit = std::nullptr_t>
void except_wrapper_ex_noret(F&& op, Exit&& exit_func = nullptr) {
    try {
        std::forward<F>(op)();
    } catch (const std::exception& e) {
        print_failure(e, false);
        if constexpr (!std::is_null_pointer_v<std::decay_t<Exit>>) exit_func();
    }
}

// For an object's operation: op(obj); after a failure exit_func(obj).
template <typename T, typename F, typename R, typename Exit = std::nullptr_t>
R object_except_wrapper_ex(T& obj, F&& op, R retval, Exit&& exit_func = nullptr) {
    try {
        return static_cast<R>(std::forward<F>(op)(obj));
    } catch (const std::exception& e) {
        print_failure(e, false);
        if constexpr (!std::is_null_pointer_v<std::decay_t<Exit>>) exit_func(obj);
        return retval;
    }
}

// Replaces any failure inside `op` by `failure`; nothing is printed.
template <typename E, typename F>
auto except_transfer(const E& failure, F&& op) -> decltype(op()) {
    try {
        return std::forward<F>(op)();
    } catch (const std::exception&) {
        throw failure;
    }
}

// Writes `log` and the failure's report to standard error.
void just_try_log(const char* log, const std::string& report);

// Swallows every failure inside `op`, a user interrupt included (the
// interrupt flag stays set, so the next wait raises it again). With a log
// text, that text and the report go to standard error.
template <typename F>
void just_try(F&& op, const char* log = nullptr) {
    try {
        std::forward<F>(op)();
    } catch (const std::exception& e) {
        if (log) just_try_log(log, failure_report(e));
    } catch (...) {
        if (log) just_try_log(log, "Interrupted");
    }
}

}  // namespace qzbp
