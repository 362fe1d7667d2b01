#include "ThirdPartyNotices.h"

#include "TemporaryHome.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

using namespace varnel;
using namespace varnel::test;
using namespace Qt::Literals::StringLiterals;

namespace {

// What the dialog showed while it was open, read from inside its modal loop.
struct ShownDialog {
    bool shown = false;
    QString windowTitle;
    QStringList labels;
    QString notices;
    // What screen readers call the text.
    QString noticesName;
    bool readOnly = false;
    QSize textSize;
    QStringList buttons;
};

// Shows the notices of `folder`; whatever dialog opens is read and closed with its button.
ShownDialog showNotices(const QString& folder) {
    ShownDialog seen;
    QTimer probe;
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            return;
        }
        seen.shown = true;
        seen.windowTitle = dialog->windowTitle();
        for (auto* label : dialog->findChildren<QLabel*>()) {
            seen.labels << label->text();
        }
        if (auto* text = dialog->findChild<QPlainTextEdit*>()) {
            seen.notices = text->toPlainText();
            seen.noticesName = QAccessible::queryAccessibleInterface(text)->text(QAccessible::Name);
            seen.readOnly = text->isReadOnly();
            seen.textSize = text->size();
        }
        for (auto* button : dialog->findChild<QDialogButtonBox*>()->buttons()) {
            seen.buttons << button->text();
        }
        dialog->findChild<QDialogButtonBox*>()->buttons().at(0)->click();
    });
    probe.start();
    ThirdPartyNotices::show(folder);
    return seen;
}

} // namespace

TEST(ThirdPartyNoticesTest, ShowsTheResourceInAModalDialog) {
    TemporaryHome folder;
    const QString notices = u"Qt 6 – LGPL-3.0\nQCoro – MIT\n"_s;
    folder.writeFile(u"ThirdPartyNotices.txt"_s, notices.toUtf8());

    const ShownDialog seen = showNotices(folder.path());
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.windowTitle, u"Drittanbieter-Lizenzen"_s);
    EXPECT_EQ(
        seen.labels,
        (QStringList{u"Drittanbieter-Lizenzen"_s,
                     u"Lizenz- und Copyright-Hinweise der im Manager enthaltenen Software."_s}));
    EXPECT_EQ(seen.notices, notices);
    EXPECT_EQ(seen.noticesName,
              u"Lizenz- und Copyright-Hinweise der im Manager enthaltenen Software."_s);
    EXPECT_TRUE(seen.readOnly);
    EXPECT_EQ(seen.textSize, QSize(620, 380));
    EXPECT_EQ(seen.buttons, QStringList{u"Schließen"_s});
}

// No resource, or one that is no UTF-8 text: nothing opens and show() returns at once.
TEST(ThirdPartyNoticesTest, ShowsNothingWithoutAReadableResource) {
    TemporaryHome missing;
    EXPECT_FALSE(showNotices(missing.path()).shown);

    TemporaryHome invalid;
    invalid.writeFile(u"ThirdPartyNotices.txt"_s, QByteArray("Qt \xff\xfe"));
    EXPECT_FALSE(showNotices(invalid.path()).shown);
}

// The notices the build tree holds beside the property list are the project's resource.
TEST(ThirdPartyNoticesTest, BuildTreeHoldsTheResource) {
    QFile shipped(qEnvironmentVariable("VARNEL_BUILD_DIR") +
                  u"/share/varnel-software-manager/ThirdPartyNotices.txt"_s);
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(shipped.readAll());
    for (const char* name : {"Qt 6", "QCoro", "OpenSSL", "libsecret", "GLib", "libplist",
                             "nlohmann-json", "libarchive"}) {
        EXPECT_TRUE(text.contains(QString::fromLatin1(name))) << name;
    }
}
