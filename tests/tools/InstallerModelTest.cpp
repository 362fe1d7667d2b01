// The model the Installer's window binds to: what it offers after checking the package, the
// user's choice, and the outcome it reports.
#include "InstallerModel.h"

#include "EventLoopWait.h"
#include "QtPrinting.h"
#include "StandInTools.h"
#include "TemporaryHome.h"

#include <QFile>
#include <QTemporaryDir>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace {

using namespace varnel;
using namespace varnel::test;
using varnel::tools::InstallerModel;

class InstallerModelTest : public StandInPackageTest {
protected:
    // Lets the model's worker finish its step.
    static void settle(const InstallerModel& model) {
        runEventsUntil(
            [&] { return model.phase() != u"checking" && model.phase() != u"installing"; });
    }

    // choice -> "selectable/selected", in the package's order.
    static QStringList offered(const InstallerModel& model) {
        QStringList components;
        for (const QVariant& entry : model.components()) {
            const QVariantMap component = entry.toMap();
            components << QStringLiteral("%1 %2 %3 %4")
                              .arg(component[QStringLiteral("choice")].toString(),
                                   component[QStringLiteral("title")].toString(),
                                   component[QStringLiteral("selectable")].toBool()
                                       ? QStringLiteral("selectable")
                                       : QStringLiteral("fixed"),
                                   component[QStringLiteral("selected")].toBool()
                                       ? QStringLiteral("on")
                                       : QStringLiteral("off"));
        }
        return components;
    }
};

TEST_F(InstallerModelTest, OffersThePackagesFormatsAndInstallsTheChosenOnes) {
    InstallerModel model(package(QStringLiteral("1.1.0")), home_.path(), tree_->trustFolder());
    EXPECT_EQ(model.phase(), u"checking");

    settle(model);
    ASSERT_EQ(model.phase(), u"ready") << model.message().toStdString();
    EXPECT_EQ(model.title(), u"Varnel Synthesizer");
    EXPECT_EQ(model.version(), u"1.1.0");
    model.setSelected(QStringLiteral("audio-unit"), false);
    // The notices are not the user's to leave out, and no other format can be made up.
    model.setSelected(QStringLiteral("third-party-notices"), false);
    model.setSelected(QStringLiteral("aax"), true);
    EXPECT_EQ(offered(model),
              QStringList({QStringLiteral("vst3 VST3 selectable on"),
                           QStringLiteral("audio-unit Audio Unit selectable off"),
                           QStringLiteral("standalone Standalone selectable on"),
                           QStringLiteral("third-party-notices Lizenzhinweise fixed on")}));

    model.install();
    settle(model);

    EXPECT_EQ(model.phase(), u"done") << model.message().toStdString();
    EXPECT_TRUE(QFile::exists(home_.filePath(QStringLiteral(
        "Library/Audio/Plug-Ins/VST3/Varnel Synthesizer.vst3/Contents/Info.plist"))));
    EXPECT_TRUE(QFile::exists(
        home_.filePath(QStringLiteral("Applications/Varnel Synthesizer.app/Contents/Info.plist"))));
    EXPECT_TRUE(QFile::exists(home_.filePath(
        QStringLiteral("Library/Application Support/Varnel Synthesizer/Third-Party"))));
    EXPECT_FALSE(
        QFile::exists(home_.filePath(QStringLiteral("Library/Audio/Plug-Ins/Components"))));
    // Nothing more happens once it is over.
    model.install();
    EXPECT_EQ(model.phase(), u"done");
}

TEST_F(InstallerModelTest, ReportsARefusedPackageAndOffersNothing) {
    InstallerModel model(package(QStringLiteral("1.1.0"), {signing_, nullptr}), home_.path(),
                         tree_->trustFolder());

    settle(model);

    EXPECT_EQ(model.phase(), u"failed");
    EXPECT_TRUE(model.message().startsWith(u"Die Installation ist fehlgeschlagen: "))
        << model.message().toStdString();
    EXPECT_EQ(model.components(), QVariantList());
    model.install();
    EXPECT_EQ(model.phase(), u"failed");
    EXPECT_FALSE(QFile::exists(home_.filePath(QStringLiteral("Library/Receipts"))));
}

} // namespace
