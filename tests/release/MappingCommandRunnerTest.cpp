#include "release/MappingCommandRunner.h"

#include "FakeCommandRunner.h"
#include "QtPrinting.h"
#include "RunSync.h"

#include <gtest/gtest.h>

#include <system_error>

namespace {

using namespace varnel;
using test::CommandCall;
using test::FakeCommandRunner;
using test::runSync;

TEST(MappingCommandRunner, SendsMappedExecutablesToTheirStandInsWithTheSameArguments) {
    auto inner = std::make_shared<FakeCommandRunner>();
    const MappingCommandRunner runner(
        inner,
        {{QStringLiteral("/usr/sbin/pkgutil"), QStringLiteral("/opt/varnel/libexec/pkgutil")},
         {QStringLiteral("/usr/sbin/spctl"), QStringLiteral("/opt/varnel/libexec/spctl")}});
    const QStringList arguments{QStringLiteral("--expand"), QStringLiteral("a b.pkg"), QString()};
    struct Case {
        QString executable;
        QString ran;
    };
    const Case cases[] = {
        {QStringLiteral("/usr/sbin/pkgutil"), QStringLiteral("/opt/varnel/libexec/pkgutil")},
        {QStringLiteral("/usr/sbin/spctl"), QStringLiteral("/opt/varnel/libexec/spctl")},
        {QStringLiteral("/usr/bin/true"), QStringLiteral("/usr/bin/true")},
        {QStringLiteral("/usr/sbin/pkgutil/"), QStringLiteral("/usr/sbin/pkgutil/")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable.toStdString());
        const CommandResult answer{2, QStringLiteral("out"), QStringLiteral("err")};
        inner->answer(answer);
        EXPECT_EQ(runSync(runner.run(c.executable, arguments)), answer);
        EXPECT_EQ(inner->calls().back(), (CommandCall{c.ran, arguments}));
    }
}

TEST(MappingCommandRunner, PassesTheWrappedRunnersErrorsOn) {
    auto inner = std::make_shared<FakeCommandRunner>();
    inner->answer([](const CommandCall&) -> CommandResult {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
    });
    const MappingCommandRunner runner(
        inner, {{QStringLiteral("/usr/sbin/pkgutil"), QStringLiteral("/missing/pkgutil")}});
    try {
        runSync(runner.run(QStringLiteral("/usr/sbin/pkgutil"), {}));
        ADD_FAILURE() << "the run did not fail";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

} // namespace
