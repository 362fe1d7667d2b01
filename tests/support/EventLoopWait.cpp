#include "EventLoopWait.h"

#include <QEventLoop>
#include <QTimer>

namespace varnel::test {

void runEventsUntil(const std::function<bool()>& condition) {
    while (!condition()) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

} // namespace varnel::test
