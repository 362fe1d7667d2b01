#include "ManagerViewPresentation.h"

#include "QtPrinting.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(ManagerViewPresentation, SignInCardInBothWordings) {
    const auto retry = presentSignIn(true);
    EXPECT_EQ(retry.title, QStringLiteral("Verbindung prüfen"));
    EXPECT_EQ(retry.introduction,
              QStringLiteral("Die gespeicherte Anmeldung kann momentan nicht geprüft werden. "
                             "Bitte die Verbindung prüfen und erneut versuchen."));
    EXPECT_EQ(retry.mainActionTitle, QStringLiteral("Erneut versuchen"));
    EXPECT_EQ(retry.mainActionIcon, QStringLiteral("arrow-clockwise"));
    EXPECT_TRUE(retry.showsNewSignIn);

    const auto first = presentSignIn(false);
    EXPECT_EQ(first.title, QStringLiteral("Willkommen"));
    EXPECT_TRUE(first.introduction.contains(QStringLiteral("Browser")));
    EXPECT_EQ(first.mainActionTitle, QStringLiteral("Anmelden"));
    EXPECT_EQ(first.mainActionIcon, QStringLiteral("person-circle"));
    EXPECT_FALSE(first.showsNewSignIn);
}

TEST(ManagerViewPresentation, EmptyLibraryTitle) {
    EXPECT_EQ(emptyLibraryTitle(true), QStringLiteral("Produkte werden geladen …"));
    EXPECT_EQ(emptyLibraryTitle(false), QStringLiteral("Noch keine Produkte"));
}

TEST(ManagerViewPresentation, RemovalMessageJoinsTheComponentsInOrder) {
    const auto message = removalConfirmationMessage(QStringList{
        QStringLiteral("VST3"), QStringLiteral("Audio Unit"), QStringLiteral("Lizenzhinweise")});
    EXPECT_TRUE(message.contains(QStringLiteral("VST3, Audio Unit, Lizenzhinweise")));
    EXPECT_TRUE(message.contains(QStringLiteral("Presets")));
    EXPECT_EQ(removalConfirmationMessage(std::nullopt), QString());
}

} // namespace
} // namespace varnel
