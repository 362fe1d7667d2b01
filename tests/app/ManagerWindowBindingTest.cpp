#include "ManagerWindowBinding.h"

#include "ManagerViewModel.h"
#include "QtPrinting.h"
#include "RecordingLogger.h"
#include "TemporaryHome.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

using namespace Qt::StringLiterals;

// The shipped, unconfigured build: the window follows the model to the not-set-up screen, and
// its controls reach the model (the export, and closing the alert it leaves).
TEST(ManagerWindowBinding, FollowsTheModelAndItsControlsReachIt) {
    test::TemporaryHome home;
    ManagerRuntime runtime;
    runtime.homeDirectory = home.path();
    const QString destination = home.filePath(u"diagnose.json"_s);
    ManagerViewModelPlatform platform{
        .openBrowser = [](const QUrl&) { return false; },
        .authenticationLogger = std::make_shared<test::RecordingLogger>(),
        .diagnosticsDestination = [destination] { return std::optional(destination); },
        .applicationVersion = [] { return u"1.0.0"_s; },
        .now = &std::chrono::system_clock::now,
    };
    ManagerViewModel model([runtime] { return ManagerEnvironment::live(runtime); }, platform);
    const auto presenter = makeManagerWindowPresenter(model);

    EXPECT_EQ(presenter->screen(), u"notSetUp"_s);
    EXPECT_EQ(presenter->unavailableText(), u"Die Manager-Konfiguration ist unvollständig."_s);

    presenter->exportDiagnosticsPressed();
    EXPECT_EQ(presenter->message(), u"Die Support-Diagnose wurde exportiert."_s);
    presenter->closeMessage();
    EXPECT_EQ(model.message(), QString());
    EXPECT_EQ(presenter->message(), QString());
}

} // namespace
} // namespace varnel
