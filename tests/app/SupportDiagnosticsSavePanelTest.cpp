#include "SupportDiagnosticsSavePanel.h"

#include "ManagerViewModel.h"
#include "VarnelSoftwareManagerApp.h"

#include "TemporaryHome.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

using namespace varnel;
using namespace varnel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// What the panel showed while it was open.
struct ShownPanel {
    bool shown = false;
    QString title;
    bool savesAFile = false;
    QStringList proposedFiles;
    QStringList nameFilters;
    bool foldersCanBeCreated = false;
    // Qt's own texts of the panel: "Look in", "File name", "Files of type", the two buttons.
    QStringList labels;
};

// How the user answers the panel.
struct Answer {
    std::optional<QString> typedName; // none: keeps the proposed name
    bool accept = false;
};

// Answers the next save panel from inside its modal run, where the event loop goes on: records
// what it shows, types a name if asked to, then accepts or cancels it. Until a panel is open the
// answer waits for the next turn of the loop; no loop turns unless a panel runs.
void answerNextPanel(Answer answer, ShownPanel& shown) {
    QTimer::singleShot(0, [answer, &shown] {
        QFileDialog* panel = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) {
                panel = dialog;
            }
        }
        if (panel == nullptr) {
            answerNextPanel(answer, shown);
            return;
        }
        shown = {true,
                 panel->windowTitle(),
                 panel->acceptMode() == QFileDialog::AcceptSave,
                 panel->selectedFiles(),
                 panel->nameFilters(),
                 !panel->testOption(QFileDialog::ReadOnly),
                 {panel->labelText(QFileDialog::LookIn), panel->labelText(QFileDialog::FileName),
                  panel->labelText(QFileDialog::FileType), panel->labelText(QFileDialog::Accept),
                  panel->labelText(QFileDialog::Reject)}};
        if (answer.typedName) {
            panel->selectFile(*answer.typedName);
        }
        // A question the panel asks on its own (a file to replace) is declined, and a panel
        // that stays open is cancelled: a fault then fails the test instead of hanging it.
        QTimer::singleShot(0, [] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                    box->reject();
                }
            }
        });
        // Through QDialog, where accepting is public; the panel's own checks still run.
        QDialog* dialog = panel;
        if (answer.accept) {
            dialog->accept();
        }
        if (dialog->isVisible()) {
            dialog->reject();
        }
    });
}

// The panel proposes its file in the user's home folder: a temporary one here. The process is
// prepared as the program prepares itself at start. Offscreen there is no desktop file dialog,
// so the panel is Qt's own.
class SupportDiagnosticsSavePanelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        prepareManagerApplication(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    }

    SupportDiagnosticsSavePanelTest() : realHome_(qgetenv("HOME")) {
        qputenv("HOME", home.path().toUtf8());
    }
    ~SupportDiagnosticsSavePanelTest() override { qputenv("HOME", realHome_); }

    TemporaryHome home;

private:
    QByteArray realHome_;
};

// The export through the real panel, as the program runs it: the model's production platform,
// in the state where nothing is set up, which the export does not need.
TEST_F(SupportDiagnosticsSavePanelTest, ThePanelOffersAJSONFileAndTheExportWritesOnlyWhereChosen) {
    const struct {
        const char* name;
        Answer answer;
        std::optional<QString> written; // relative to the home folder; none: no file, no message
    } cases[] = {
        {"cancelled", {std::nullopt, false}, std::nullopt},
        {"accepted as proposed",
         {std::nullopt, true},
         QStringLiteral("Varnel-Software-Manager-Diagnose.json")},
        {"accepted under a name without extension",
         {QStringLiteral("Bericht"), true},
         QStringLiteral("Bericht.json")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerViewModel model(
            []() -> ManagerEnvironment { throw std::runtime_error("not set up"); },
            ManagerViewModelPlatform::live());
        ShownPanel shown;
        answerNextPanel(c.answer, shown);
        model.exportDiagnostics();

        ASSERT_TRUE(shown.shown);
        EXPECT_EQ(shown.title, QStringLiteral("Support-Diagnose exportieren"));
        EXPECT_TRUE(shown.savesAFile);
        EXPECT_EQ(
            shown.proposedFiles,
            QStringList{home.filePath(QStringLiteral("Varnel-Software-Manager-Diagnose.json"))});
        EXPECT_EQ(shown.nameFilters, QStringList{QStringLiteral("JSON-Dokument (*.json)")});
        EXPECT_TRUE(shown.foldersCanBeCreated);
        EXPECT_EQ(shown.labels,
                  (QStringList{u"Suchen in:"_s, u"Datei&name:"_s, u"Dateien des Typs:"_s,
                               u"S&peichern"_s, u"Abbrechen"_s}));

        const QStringList files = QDir(home.path()).entryList(QDir::Files);
        for (const QString& file : files) {
            QFile::remove(home.filePath(file));
        }
        if (c.written) {
            EXPECT_EQ(files, QStringList{*c.written});
            EXPECT_EQ(model.message(), QStringLiteral("Die Support-Diagnose wurde exportiert."));
        } else {
            EXPECT_TRUE(files.isEmpty()) << files.join(u',').toStdString();
            EXPECT_EQ(model.message(), QString());
        }
    }
}

} // namespace
