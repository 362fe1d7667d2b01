#pragma once

#include <chrono>
#include <functional>

namespace varnel::test {

// Runs the Qt event loop until the condition holds or the limit has passed; returns whether the
// condition holds. For outcomes that arrive in their own time, never for measuring time.
bool runEventsUntil(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

} // namespace varnel::test
