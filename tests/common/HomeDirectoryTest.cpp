/*
 * Checks that userHomeDirectory takes HOME from the environment it is given only when HOME is
 * absolute. For a relative, empty or missing HOME it uses the current user's directory from the
 * password database, read here with getpwuid(getuid()).
 */
#include "common/HomeDirectory.h"

#include "QtPrinting.h"

#include <QFile>

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(HomeDirectory, HOMEWhenAbsoluteElseThePasswordDatabase) {
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    const QString fromDatabase = QFile::decodeName(entry->pw_dir);

    const struct {
        const char* name;
        std::optional<QString> home;
        QString expected;
    } cases[] = {
        {"absolute", QStringLiteral("/srv/home/someone"), QStringLiteral("/srv/home/someone")},
        {"relative", QStringLiteral("home/someone"), fromDatabase},
        {"empty", QString(), fromDatabase},
        {"unset", std::nullopt, fromDatabase},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh QProcessEnvironment is empty, so the unset case has no HOME at all, whatever the
        // process's own environment holds.
        QProcessEnvironment environment;
        if (c.home) {
            environment.insert(QStringLiteral("HOME"), *c.home);
        }
        EXPECT_EQ(varnel::userHomeDirectory(environment), c.expected);
    }
}

} // namespace
