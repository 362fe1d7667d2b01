#pragma once

#include "common/Logger.h"

#include <QStringList>

namespace varnel::test {

// Keeps every entry instead of writing it to the system log.
class RecordingLogger final : public Logger {
public:
    void error(const QString& message) override { errors.append(message); }

    QStringList errors;
};

} // namespace varnel::test
