#include "release/CommandRunner.h"
#include "release/PackageVerificationError.h"

#include "EventLoopWait.h"
#include "FakeCommandRunner.h"
#include "FakeTool.h"
#include "QtPrinting.h"
#include "RunSync.h"
#include "TemporaryHome.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <memory>
#include <optional>
#include <system_error>

namespace {

using namespace varnel;
using namespace std::chrono_literals;
using test::fakeToolPath;
using test::runSync;

constexpr qsizetype cap = ProcessCommandRunner::streamCap;

// True while this process has a child, running or not yet reaped.
bool hasChildProcess() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

bool failsWithCommandFailed(const std::function<void()>& run) {
    try {
        run();
    } catch (const PackageVerificationError& error) {
        return error == PackageVerificationError(PackageVerificationErrorCode::commandFailed);
    }
    return false;
}

class ProcessCommandRunnerTest : public ::testing::Test {
protected:
    CommandResult runTool(const QStringList& steps, const QStringList& arguments = {},
                          const ProcessCommandRunner& runner = ProcessCommandRunner()) {
        test::useFakeToolScenario(home.filePath(QStringLiteral("scenario")), steps);
        return runSync(runner.run(fakeToolPath(), arguments));
    }
    QString marker() const { return home.filePath(QStringLiteral("marker")); }
    QString markerStep() const { return QStringLiteral("marker ") + marker(); }

    test::TemporaryHome home;
};

TEST_F(ProcessCommandRunnerTest, DrainsBothStreamsAndCapsEachAtOneMebibyteAfterTheToolEnded) {
    struct Case {
        const char* name;
        QStringList steps;
        qsizetype outputSize; // -1: the run fails
        qsizetype errorSize;
    };
    const Case cases[] = {
        {"2 MiB on standard error before any standard output",
         {QStringLiteral("write err 2097152"), QStringLiteral("write out 1048576")},
         -1,
         -1},
        {"2 MiB on standard output", {QStringLiteral("write out 2097152")}, -1, -1},
        {"one byte over on standard output", {QStringLiteral("write out 1048577")}, -1, -1},
        {"one byte over on standard error", {QStringLiteral("write err 1048577")}, -1, -1},
        {"exactly the cap on both, standard error first",
         {QStringLiteral("write err 1048576"), QStringLiteral("write out 1048576")},
         cap,
         cap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(marker());
        const QStringList steps = c.steps + QStringList{markerStep()};
        if (c.outputSize < 0) {
            EXPECT_TRUE(failsWithCommandFailed([&] { runTool(steps); }));
        } else {
            const CommandResult result = runTool(steps);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.standardOutput, QString(c.outputSize, u'o'));
            EXPECT_EQ(result.standardError, QString(c.errorSize, u'e'));
        }
        // The tool wrote everything and ended on its own before the run gave its answer.
        EXPECT_TRUE(QFile::exists(marker()));
        EXPECT_FALSE(hasChildProcess());
    }
}

TEST_F(ProcessCommandRunnerTest, ReturnsTheExitStatusUninterpreted) {
    for (const int status : {0, 1, 2, 255}) {
        SCOPED_TRACE(status);
        const CommandResult result =
            runTool({QStringLiteral("text out report"), QStringLiteral("text err warning"),
                     QStringLiteral("exit %1").arg(status)});
        EXPECT_EQ(result,
                  (CommandResult{status, QStringLiteral("report"), QStringLiteral("warning")}));
    }
}

TEST_F(ProcessCommandRunnerTest, ReportsDeathByASignalAsTheNegatedSignalNumber) {
    // SIGHUP is signal 1: it must not read as the exit status 1.
    for (const int signal : {SIGHUP, SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        const CommandResult result =
            runTool({QStringLiteral("text out partial"), QStringLiteral("signal %1").arg(signal)});
        EXPECT_EQ(result, (CommandResult{-signal, QStringLiteral("partial"), QString()}));
    }
}

TEST_F(ProcessCommandRunnerTest, ReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter) {
    const CommandResult result = runTool({QStringLiteral("hex out 41 c3 28 e2 82 f0 9f 98 42"),
                                          QStringLiteral("hex err f0 80 80 7a")});
    EXPECT_EQ(result.standardOutput, QStringLiteral(u"A\uFFFD(\uFFFD\uFFFDB"));
    EXPECT_EQ(result.standardError, QStringLiteral(u"\uFFFD\uFFFD\uFFFDz"));
}

TEST_F(ProcessCommandRunnerTest, PassesTheArgumentsExactly) {
    const QString log = home.filePath(QStringLiteral("arguments"));
    const QStringList arguments{QStringLiteral("--expand"), QStringLiteral("a path/with spaces"),
                                QString(), QStringLiteral(u"Gr\u00fc\u00dfe"),
                                QStringLiteral("$HOME")};
    runTool({QStringLiteral("args ") + log}, arguments);
    EXPECT_EQ(home.readFile(QStringLiteral("arguments")),
              (arguments.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
}

TEST_F(ProcessCommandRunnerTest, ThrowsTheLaunchErrorUnchanged) {
    const QString plainFile = home.writeFile(QStringLiteral("not-executable"), "#!/bin/sh\n");
    const QString folder = home.makeDirectory(QStringLiteral("folder"));
    struct Case {
        const char* name;
        QString executable;
        QStringList arguments;
        std::errc error;
    };
    const Case cases[] = {
        {"missing program",
         home.filePath(QStringLiteral("missing")),
         {},
         std::errc::no_such_file_or_directory},
        {"file without execute permission", plainFile, {}, std::errc::permission_denied},
        {"folder", folder, {}, std::errc::permission_denied},
        {"argument with a NUL",
         fakeToolPath(),
         {QStringLiteral(u"a\u0000b")},
         std::errc::invalid_argument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            runSync(ProcessCommandRunner().run(c.executable, c.arguments));
            ADD_FAILURE() << "the run did not fail";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::make_error_code(c.error));
        }
        EXPECT_FALSE(hasChildProcess());
    }
}

TEST_F(ProcessCommandRunnerTest, KillsAToolThatOutlivesTheTimeLimit) {
    const ProcessCommandRunner runner(200ms);
    for (const QString& before :
         {QStringLiteral("text out still running"), QStringLiteral("close-output")}) {
        SCOPED_TRACE(before.toStdString());
        EXPECT_TRUE(failsWithCommandFailed([&] {
            runTool({before, QStringLiteral("sleep 600000")}, {}, runner);
        }));
        EXPECT_FALSE(hasChildProcess());
    }
}

// A caller that lets go of its task while the tool runs, as a cancelled caller does; the
// coroutine itself goes on and keeps what the run delivers.
QCoro::Task<> runAndKeep(ProcessCommandRunner runner, QString executable,
                         std::shared_ptr<std::optional<CommandResult>> result) {
    result->emplace(co_await runner.run(std::move(executable), {}));
}

TEST_F(ProcessCommandRunnerTest, AToolWhoseCallerLetGoStillRunsToItsEnd) {
    test::useFakeToolScenario(
        home.filePath(QStringLiteral("scenario")),
        {QStringLiteral("sleep 200"), QStringLiteral("text out finished"), markerStep()});
    auto result = std::make_shared<std::optional<CommandResult>>();
    { auto caller = runAndKeep(ProcessCommandRunner(), fakeToolPath(), result); }
    test::runEventsUntil([&] { return result->has_value(); });
    EXPECT_EQ(**result, (CommandResult{0, QStringLiteral("finished"), QString()}));
    EXPECT_TRUE(QFile::exists(marker()));
    EXPECT_FALSE(hasChildProcess());
}

} // namespace
