/*
 * Checks that runSync drives a QCoro task to completion and returns its value or rethrows its
 * exception. Two tasks suspend on a 1 ms timer first, so runSync must run the event loop until
 * they resume.
 */
#include "RunSync.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>

using varnel::test::runSync;

namespace {

QCoro::Task<int> valueAfterTimer() {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await timer;
    co_return 42;
}

QCoro::Task<int> throwAfterTimer() {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await timer;
    throw std::runtime_error("after timer");
}

QCoro::Task<int> throwAtOnce() {
    throw std::runtime_error("at once");
    // Only the co_return makes this a coroutine. Because of it, the throw goes into the returned
    // task rather than out of the call, before any suspension.
    co_return 0;
}

} // namespace

TEST(RunSync, ReturnsTheValueOfATaskThatSuspends) {
    EXPECT_EQ(runSync(valueAfterTimer()), 42);
}

TEST(RunSync, RethrowsWhatTheTaskThrows) {
    EXPECT_THROW(runSync(throwAfterTimer()), std::runtime_error);
    EXPECT_THROW(runSync(throwAtOnce()), std::runtime_error);
}
