#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace varnel {

// Runs blocking work (child processes, file walks, hashing) on a pool thread and resumes the
// awaiting coroutine on its own thread with the work's value, or rethrows what the work threw.
// The exception is caught in the worker: QtConcurrent would hand it back as QUnhandledException.
// The pool is used before the first suspension only; the work is moved into the worker. Work
// may return nothing.
template <typename Work, typename Result = std::invoke_result_t<Work&>>
QCoro::Task<Result> runBlocking(QThreadPool* pool, Work work) {
    // Work without a value hands back std::monostate in its place.
    using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
    using Outcome = std::variant<Value, std::exception_ptr>;
    // The future is made outside the co_await expression: g++ 12 destroys temporaries of an
    // awaited full-expression twice.
    QFuture<Outcome> future = QtConcurrent::run(pool, [work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
                return Outcome(std::in_place_index<0>);
            } else {
                return Outcome(std::in_place_index<0>, work());
            }
        } catch (...) {
            return Outcome(std::in_place_index<1>, std::current_exception());
        }
    });
    Outcome outcome = co_await future;
    if (outcome.index() == 1) {
        std::rethrow_exception(std::get<1>(outcome));
    }
    if constexpr (!std::is_void_v<Result>) {
        co_return std::get<0>(std::move(outcome));
    }
}

} // namespace varnel
