#pragma once

#include <QString>

#include <optional>

namespace varnel {

// Persistent storage of the one refresh token of the signed-in session. The calls block (the
// production store talks to the Secret Service), so callers on the main thread run them on a
// worker thread; implementations must allow that.
class RefreshTokenStoring {
public:
    virtual ~RefreshTokenStoring() = default;

    // The stored refresh token; none when nothing is stored.
    virtual std::optional<QString> load() = 0;
    // Stores the token, replacing a stored one.
    virtual void save(const QString& token) = 0;
    // Removes the stored token; nothing stored counts as success. (`delete` is taken by C++.)
    virtual void remove() = 0;
};

} // namespace varnel
