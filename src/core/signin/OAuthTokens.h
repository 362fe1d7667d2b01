#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace varnel {

// Bounds, in UTF-8 bytes, of every access and refresh token the manager sends, accepts or stores.
inline constexpr qsizetype minimumTokenLength = 16;
inline constexpr qsizetype maximumTokenLength = 16384;

inline bool hasTokenLength(const QString& token) {
    const qsizetype length = token.toUtf8().size();
    return length >= minimumTokenLength && length <= maximumTokenLength;
}

// One answer of the token endpoint that passed its checks.
struct OAuthTokens {
    QString accessToken;
    std::optional<QString> refreshToken;
    // The clock reading taken when the answer passed its checks, plus its lifetime.
    std::chrono::system_clock::time_point expiresAt;

    friend bool operator==(const OAuthTokens&, const OAuthTokens&) = default;
};

} // namespace varnel
