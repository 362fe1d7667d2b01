#include "release/MappingCommandRunner.h"

namespace varnel {

namespace {

// Keeps the wrapped runner alive until its run has ended, however long the caller waits.
QCoro::Task<CommandResult> runMapped(std::shared_ptr<const CommandRunning> runner,
                                     QString executable, QStringList arguments) {
    co_return co_await runner->run(std::move(executable), std::move(arguments));
}

} // namespace

QCoro::Task<CommandResult> MappingCommandRunner::run(QString executable,
                                                     QStringList arguments) const {
    QString target = executables_.value(executable, executable);
    return runMapped(runner_, std::move(target), std::move(arguments));
}

} // namespace varnel
