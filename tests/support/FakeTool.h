#pragma once

#include <QString>
#include <QStringList>

namespace varnel::test {

// The fake-tool program, a real child process whose behaviour a scenario chooses; the steps
// are described in fake-tool/FakeToolScenario.h.
QString fakeToolPath();

// Writes the steps to scenarioFile and names it in this process's environment, so the fake tool
// follows them from its next start on.
void useFakeToolScenario(const QString& scenarioFile, const QStringList& steps);

} // namespace varnel::test
