#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace varnel::test {

namespace detail {

template <typename T> struct RunSyncState {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

// A named coroutine, not a capturing lambda: g++ 12 miscompiles capturing lambda coroutines.
template <typename T>
QCoro::Task<> driveToEnd(QCoro::Task<T> task, std::shared_ptr<RunSyncState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    state->loop.quit();
}

} // namespace detail

// Runs the Qt event loop until the task ends and returns its value or rethrows its exception.
// QCoro::waitFor (0.8) never returns when the awaited task throws.
template <typename T> T runSync(QCoro::Task<T> task) {
    auto state = std::make_shared<detail::RunSyncState<T>>();
    auto driver = detail::driveToEnd(std::move(task), state);
    if (!state->done) {
        state->loop.exec();
    }
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*state->value);
    }
}

// Runs the task and returns the exception of type Error that it ends with; none when it ends
// with a value. Any other exception passes through.
template <typename Error, typename T> std::optional<Error> runSyncFailure(QCoro::Task<T> task) {
    try {
        runSync(std::move(task));
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

} // namespace varnel::test
