#include "ThirdPartyNotices.h"

#include "common/ApplicationBundle.h"
#include "common/ManagerLocalization.h"
#include "common/UTF8.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>

namespace varnel {

namespace {

std::optional<QString> readNotices(const QString& resourceDirectory) {
    QFile file(QDir(resourceDirectory).filePath(QStringLiteral("ThirdPartyNotices.txt")));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError || !utf8::isValid(bytes)) {
        return std::nullopt;
    }
    return QString::fromUtf8(bytes);
}

} // namespace

void ThirdPartyNotices::show() {
    show(applicationResourceDirectory(QCoreApplication::applicationDirPath()));
}

void ThirdPartyNotices::show(const QString& resourceDirectory) {
    const std::optional<QString> notices = readNotices(resourceDirectory);
    if (!notices) {
        return;
    }
    const QString title = managerText(QStringLiteral("Drittanbieter-Lizenzen"));
    QDialog dialog;
    dialog.setWindowTitle(title);
    dialog.setModal(true);

    auto* heading = new QLabel(title);
    QFont headingFont = heading->font();
    headingFont.setBold(true);
    heading->setFont(headingFont);
    auto* explanation = new QLabel(managerText(
        QStringLiteral("Lizenz- und Copyright-Hinweise der im Manager enthaltenen Software.")));
    explanation->setWordWrap(true);

    // Plain text, selectable but not editable, 620 by 380 with a sunken frame, a vertical
    // scroll bar and the lines wrapped at its width.
    auto* text = new QPlainTextEdit(*notices);
    text->setReadOnly(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // 12 points of the home platform's screen are 12 logical pixels; a Linux point is larger.
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(12);
    text->setFont(font);
    text->document()->setDocumentMargin(12);
    text->setFixedSize(620, 380);
    // The explanation names the text for screen readers.
    explanation->setBuddy(text);

    auto* buttons = new QDialogButtonBox;
    QPushButton* close =
        buttons->addButton(managerText(QStringLiteral("Schließen")), QDialogButtonBox::AcceptRole);
    close->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);

    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(heading);
    layout->addWidget(explanation);
    layout->addWidget(text);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    dialog.exec();
}

} // namespace varnel
