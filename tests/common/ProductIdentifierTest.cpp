/*
 * Checks ProductIdentifier::isValid on dotted identifiers. Valid ones have two or more non-empty
 * parts of lower-case ASCII letters and digits, each starting with a letter, and are at most 255
 * bytes long.
 */
#include "common/ProductIdentifier.h"

#include <QString>

#include <gtest/gtest.h>

using varnel::ProductIdentifier::isValid;

namespace {

// Dot-separated parts of "a" followed by letters, filled up to exactly `bytes` bytes.
QString identifierOfLength(int bytes) {
    // For 255, 252 letters follow the three bytes of de.; all are ASCII, so QString units equal
    // bytes.
    QString text = QStringLiteral("de.");
    text += QString(bytes - text.size(), u'a');
    return text;
}

} // namespace

TEST(ProductIdentifier, Rule) {
    const struct {
        QString identifier;
        bool valid;
    } cases[] = {
        {QStringLiteral("de.varnelaudio.varnelsynthesizer"), true},
        {QStringLiteral("de.varnel"), true},
        {QStringLiteral("a1.b2c3"), true},
        {QStringLiteral("de"), false},
        {QString(), false},
        {QStringLiteral("de..varnel"), false},
        {QStringLiteral(".de.varnel"), false},
        {QStringLiteral("de.varnel."), false},
        {QStringLiteral("de.Varnel"), false},
        {QStringLiteral("de.varnel-audio"), false},
        {QStringLiteral("de.varnel_audio"), false},
        {QStringLiteral("de.1varnel"), false},
        {QStringLiteral("de.varn\u00e9l"), false},
        {QStringLiteral("de.vare\u0301l"), false},
        {identifierOfLength(255), true},
        {identifierOfLength(256), false},
    };
    // The two accented cases, one precomposed and one with a combining mark, both fail as
    // non-ASCII.
    for (const auto& c : cases) {
        EXPECT_EQ(isValid(c.identifier), c.valid) << c.identifier.toStdString();
    }
}
