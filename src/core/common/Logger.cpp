/*
 * Opens syslog when a logger is built and closes it on destruction; error writes at LOG_ERR with
 * the category in brackets.
 */
#include "common/Logger.h"

#include <syslog.h>

namespace varnel {

SystemLogger::SystemLogger(const QString& subsystem, const QString& category)
    : identifier_(subsystem.toUtf8()), category_(category.toUtf8()) {
    ::openlog(identifier_.constData(), LOG_PID, LOG_USER);
}

SystemLogger::~SystemLogger() {
    ::closelog();
}

// The message is passed as a %s argument, not as the format, so a % inside it prints as written.
void SystemLogger::error(const QString& message) {
    ::syslog(LOG_ERR, "[%s] %s", category_.constData(), message.toUtf8().constData());
}

} // namespace varnel
