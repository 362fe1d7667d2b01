#pragma once

#include <QString>
#include <QStringView>
#include <QUrl>

#include <optional>

namespace varnel {

// A URI reference split into its RFC 3986 components exactly as written. QUrl lowercases
// schemes and hosts, decodes escapes and accepts empty hosts, so rules about what a URL may
// hold are checked here, on the text itself, and QUrl is made only afterwards.
//
// An absent component is nullopt; a present but empty one is an empty text ("https://h?"
// has an empty query, "https://@h" an empty user part).
struct RawURL {
    std::optional<QString> scheme;
    std::optional<QString> userInfo; // everything before "@" in the authority
    std::optional<QString> host;     // present exactly when there is an authority ("//")
    std::optional<QString> port;     // the digits after ":" in the authority, possibly none
    QString path;
    std::optional<QString> query;
    std::optional<QString> fragment;

    // Splits a URI reference. Gives nullopt for empty text and for anything the RFC 3986
    // grammar does not allow: a character outside its ASCII set, a "%" not followed by two
    // hexadecimal digits, a malformed scheme, user part, host or port, or a ":" in the first
    // segment of a reference without scheme. IP literals are IPv6 addresses only.
    static std::optional<RawURL> parse(QStringView text);

    // RFC 3986 scheme: an ASCII letter, then ASCII letters, digits, "+", "-" or ".".
    static bool isScheme(QStringView scheme);

    // The port as a number when it is written as 1 to 5 digits with a value of 1 to 65535.
    std::optional<int> portNumber() const;

    // The exact text the components came from.
    QString toString() const;

    // The QUrl of the text, made only after the caller's own checks passed.
    QUrl toQUrl() const { return QUrl(toString(), QUrl::StrictMode); }

    friend bool operator==(const RawURL&, const RawURL&) = default;
};

} // namespace varnel
