#pragma once

#include <functional>

namespace varnel::test {

// Runs the Qt event loop until the condition holds, however long that takes: a test waits for
// outcomes, never for an amount of time (CI runs on busy machines). A wait that never ends is
// ended by the test runner's time limit. Let the condition also hold on the failures that rule
// the outcome out (a process that ended, an operation that failed), so that they fail the test at
// once.
void runEventsUntil(const std::function<bool()>& condition);

} // namespace varnel::test
