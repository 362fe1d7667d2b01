#pragma once

#include "release/CommandRunner.h"

#include <QHash>

#include <memory>

namespace varnel {

// Sends the runs of some executables to others with the same arguments: where a platform lacks
// a system tool, its stand-in answers in its place, and the callers keep the tool's own path.
// Executables without an entry run unchanged.
class MappingCommandRunner final : public CommandRunning {
public:
    MappingCommandRunner(std::shared_ptr<const CommandRunning> runner,
                         QHash<QString, QString> executables)
        : runner_(std::move(runner)), executables_(std::move(executables)) {}

    QCoro::Task<CommandResult> run(QString executable, QStringList arguments) const override;

private:
    std::shared_ptr<const CommandRunning> runner_;
    QHash<QString, QString> executables_;
};

} // namespace varnel
