#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <optional>

namespace varnel::Base64URL {

// Unpadded base64url (RFC 4648, section 5): the URL-safe alphabet with "-" and "_", no "=".
// 32 bytes give 43 characters.
QString encode(QByteArrayView bytes);

// The strict inverse of encode: only the URL-safe alphabet, no padding, no whitespace, and only
// the one canonical spelling (the last character carries no stray bits), so that every byte
// string has exactly one accepted text. Gives nothing for anything else, the empty text
// included.
std::optional<QByteArray> decode(QStringView text);

} // namespace varnel::Base64URL
