/*
 * Checks managerText, which looks a key up in the Manager context of the installed translators and
 * falls back to the key itself. It fills %@ placeholders with the given arguments in order.
 */
#include "common/ManagerLocalization.h"

#include <QCoreApplication>
#include <QTranslator>

#include <gtest/gtest.h>

using varnel::managerText;

namespace {

// A "Manager" table with one entry, as a translation of the application would provide.
class OneEntryTable : public QTranslator {
public:
    // Any other context or text gets a null string, the answer for no translation, so the lookup
    // falls through to the key.
    QString translate(const char* context, const char* source, const char*, int) const override {
        if (qstrcmp(context, "Manager") == 0 && qstrcmp(source, "Abbrechen") == 0) {
            return QStringLiteral("Cancel");
        }
        return {};
    }
    // Reports itself non-empty, since it loads no file and holds its one entry in code.
    bool isEmpty() const override { return false; }
};

} // namespace

TEST(ManagerText, LooksUpTheTableWithTheKeyAsFallback) {
    EXPECT_EQ(managerText(QStringLiteral("Abbrechen")), QStringLiteral("Abbrechen"));
    OneEntryTable table;
    QCoreApplication::installTranslator(&table);
    EXPECT_EQ(managerText(QStringLiteral("Abbrechen")), QStringLiteral("Cancel"));
    EXPECT_EQ(managerText(QStringLiteral("Anmelden")), QStringLiteral("Anmelden"));
    // Removing the table keeps later tests from seeing it.
    QCoreApplication::removeTranslator(&table);
}

TEST(ManagerText, FillsOnlyPlaceholders) {
    const struct {
        const char* key;
        QStringList arguments;
        const char* expected;
    } cases[] = {
        {"100 % sicher", {}, "100 % sicher"},
        {"%@ und 50 %% bleiben", {}, "%@ und 50 %% bleiben"},
        {"%@ und %@", {QStringLiteral("A"), QStringLiteral("B")}, "A und B"},
        {"%@: 50 %% fertig", {QStringLiteral("X")}, "X: 50 % fertig"},
        {"%d %s %1 %@", {QStringLiteral("x")}, "%d %s %1 x"},
        {"%@ und %@", {QStringLiteral("nur eins")}, "nur eins und "},
        {"%@", {QStringLiteral("%@ %%")}, "%@ %%"},
        {"Ende %", {QStringLiteral("x")}, "Ende %"},
    };
    // %% turns into % only when arguments are given, and other % sequences stay as written. A
    // missing argument becomes empty. Argument text is not scanned again, so %@ inside an argument
    // stays.
    for (const auto& c : cases) {
        EXPECT_EQ(managerText(QString::fromUtf8(c.key), c.arguments), QString::fromUtf8(c.expected))
            << c.key;
    }
}
