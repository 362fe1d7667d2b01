#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>

namespace varnel {

// The outcome of one tool run. A child that exited has its exit status (0 to 255); a child
// ended by a signal has the negated signal number, so it never reads as an exit status.
struct CommandResult {
    std::int32_t status = 0;
    QString standardOutput;
    QString standardError;

    friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

// Runs a system tool to its end. The exit status is the caller's to interpret.
class CommandRunning {
public:
    virtual ~CommandRunning() = default;
    virtual QCoro::Task<CommandResult> run(QString executable, QStringList arguments) const = 0;
};

// Starts the tool as a child process with two pipes, on a pool thread of its own; the caller's
// cancellation neither stops the child nor the run. Throws std::system_error when the tool cannot
// be started, and PackageVerificationError::commandFailed when a stream is longer than
// streamCap or the tool is still running after the time limit (it is then killed).
class ProcessCommandRunner final : public CommandRunning {
public:
    static constexpr std::int64_t streamCap = 1024 * 1024;
    // Generous: an assessment may wait on the network. Only a hung tool reaches it.
    static constexpr std::chrono::milliseconds defaultTimeLimit = std::chrono::minutes(10);

    explicit ProcessCommandRunner(std::chrono::milliseconds timeLimit = defaultTimeLimit)
        : timeLimit_(timeLimit) {}

    QCoro::Task<CommandResult> run(QString executable, QStringList arguments) const override;

private:
    std::chrono::milliseconds timeLimit_;
};

} // namespace varnel
