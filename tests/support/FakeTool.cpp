#include "FakeTool.h"

#include "fake-tool/FakeToolScenario.h"

#include <QFile>

#include <stdexcept>

namespace varnel::test {

QString fakeToolPath() {
    return QStringLiteral(VARNEL_FAKE_TOOL_PATH);
}

void useFakeToolScenario(const QString& scenarioFile, const QStringList& steps) {
    QFile file(scenarioFile);
    const QByteArray text = steps.join(QLatin1Char('\n')).toUtf8() + '\n';
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size()) {
        throw std::runtime_error("cannot write the fake tool's scenario");
    }
    qputenv(fakeToolScenarioVariable, QFile::encodeName(scenarioFile));
}

} // namespace varnel::test
