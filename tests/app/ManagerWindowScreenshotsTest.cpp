#include "AppTestSupport.h"
#include "RunSync.h"

#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace varnel {
namespace {

using namespace Qt::StringLiterals;

// The screenshot tool renders every state of the window headless and checks each image itself
// (written, not blank, its texts present in the item tree), then the program's widget windows
// (with the contrast of their labels); here it must pass, and every image it names must be a real
// picture: of the window's size for the window's states.
TEST(ManagerWindowScreenshots, EveryStateRendersWithItsTexts) {
    QTemporaryDir output;
    ASSERT_TRUE(output.isValid());
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    const auto result = test::runSync(test::runProgram(
        qEnvironmentVariable("VARNEL_BUILD_DIR") + QStringLiteral("/bin/varnel-window-screenshots"),
        {output.path()}, environment));
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(result.exitCode, 0) << result.standardError.toStdString();

    const QStringList expected{u"not-set-up"_s,          u"sign-in"_s,
                               u"sign-in-retry"_s,       u"signing-in"_s,
                               u"empty-library"_s,       u"card-install"_s,
                               u"card-update"_s,         u"card-repair"_s,
                               u"card-current"_s,        u"card-newer-installed"_s,
                               u"card-unknown-status"_s, u"downloading"_s,
                               u"awaiting-installer"_s,  u"blocked-checkpoint"_s,
                               u"removal-dialog"_s,      u"alert-removal-blocked"_s,
                               u"focus-accent"_s,        u"focus-link"_s,
                               u"focus-default"_s,       u"focus-destructive"_s,
                               u"focus-icon"_s};
    for (const auto& name : expected) {
        SCOPED_TRACE(name.toStdString());
        const QImage image(QDir(output.path()).filePath(name + QStringLiteral(".png")));
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(960, 700));
    }
    for (const auto& name :
         {u"save-panel"_s, u"save-panel-replace"_s, u"update-check"_s, u"notices"_s}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(QImage(QDir(output.path()).filePath(name + QStringLiteral(".png"))).isNull());
    }
}

} // namespace
} // namespace varnel
