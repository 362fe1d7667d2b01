/*
 * Checks the fixed German wording that ManagerViewPresentation gives the manager view. It covers
 * the sign-in card's two cases, the empty library's title and the removal dialog's texts. Each
 * test calls the static functions directly and compares with literal strings, so any change of
 * wording there must be copied here.
 */
#include "ManagerViewPresentation.h"

#include "QtPrinting.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(ManagerViewPresentation, SignInCardInBothWordings) {
    // signIn(true) is the wording for a stored sign-in that cannot be checked: a retry with the
    // clockwise-arrow icon that still offers a new sign-in. signIn(false) is the first-time
    // welcome without that offer.
    const auto retry = ManagerViewPresentation::signIn(true);
    EXPECT_EQ(retry.title, QStringLiteral("Verbindung prüfen"));
    EXPECT_EQ(retry.introduction,
              QStringLiteral("Die gespeicherte Anmeldung kann momentan nicht geprüft werden. "
                             "Bitte die Verbindung prüfen und erneut versuchen."));
    EXPECT_EQ(retry.mainActionTitle, QStringLiteral("Erneut versuchen"));
    EXPECT_EQ(retry.mainActionIcon, SignInCard::Icon::arrowClockwise);
    EXPECT_TRUE(retry.showsNewSignIn);

    const auto first = ManagerViewPresentation::signIn(false);
    EXPECT_EQ(first.title, QStringLiteral("Willkommen"));
    EXPECT_TRUE(first.introduction.contains(QStringLiteral("Browser")));
    EXPECT_EQ(first.mainActionTitle, QStringLiteral("Anmelden"));
    EXPECT_EQ(first.mainActionIcon, SignInCard::Icon::personCircle);
    EXPECT_FALSE(first.showsNewSignIn);
}

TEST(ManagerViewPresentation, EmptyLibraryTitle) {
    EXPECT_EQ(ManagerViewPresentation::emptyLibraryTitle(true),
              QStringLiteral("Produkte werden geladen …"));
    EXPECT_EQ(ManagerViewPresentation::emptyLibraryTitle(false),
              QStringLiteral("Noch keine Produkte"));
}

// One managed product, one title; the message names the components in the plan's order.
TEST(ManagerViewPresentation, RemovalDialogTexts) {
    EXPECT_EQ(ManagerViewPresentation::removalTitle(),
              QStringLiteral("Varnel Synthesizer entfernen?"));
    const auto message = ManagerViewPresentation::removalMessage(QStringList{
        QStringLiteral("VST3"), QStringLiteral("Audio Unit"), QStringLiteral("Lizenzhinweise")});
    // The components are joined by a comma and a space in the given order, so the three names must
    // appear as one run.
    EXPECT_TRUE(message.contains(QStringLiteral("VST3, Audio Unit, Lizenzhinweise")));
    EXPECT_TRUE(message.contains(QStringLiteral("Presets")));
}

} // namespace
} // namespace varnel
