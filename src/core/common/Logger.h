#pragma once

#include <QByteArray>
#include <QString>

namespace varnel {

// Where the manager's log entries go: the system log in the program, a recording in tests.
// Entries hold fixed words and numbers only, never a token, a URL or personal data.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void error(const QString& message) = 0;
};

// Writes to the system log (syslog, which the journal collects) with the subsystem as the
// identifier and each entry tagged with the category. syslog keeps one identifier per
// process, so a process has one subsystem.
class SystemLogger final : public Logger {
public:
    SystemLogger(const QString& subsystem, const QString& category);
    ~SystemLogger() override;
    SystemLogger(const SystemLogger&) = delete;
    SystemLogger& operator=(const SystemLogger&) = delete;

    void error(const QString& message) override;

private:
    QByteArray identifier_; // syslog keeps a pointer to it until closelog
    QByteArray category_;
};

} // namespace varnel
