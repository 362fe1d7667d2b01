#pragma once

#include "common/Errors.h"
#include "signin/RefreshTokenStoring.h"

#include <QByteArray>

#include <cstdint>

namespace varnel {

enum class KeychainStoreErrorCode { status, invalidToken, unexpectedData };
// `status` carries the keychain status; the other cases carry 0.
using KeychainStoreError = ComponentError<KeychainStoreErrorCode, std::int32_t>;

// Failure statuses in the numbering of the home platform's keychain, so that log codes read the
// same everywhere. The Secret Service's failures are mapped onto them; "not found" is no failure
// here (load answers none, remove succeeds) and a second save replaces the item in one call.
namespace KeychainStatus {
// No Secret Service on the session bus (no bus, nobody owns or can start the service).
inline constexpr std::int32_t notAvailable = -25291;
// The collection is locked and was not unlocked (the unlock prompt was dismissed or impossible).
inline constexpr std::int32_t interactionNotAllowed = -25308;
// Any other failure of the Secret Service.
inline constexpr std::int32_t internalError = -26276;
} // namespace KeychainStatus

// The refresh token as one item of the Secret Service's default collection, found by the
// attributes "service" and "account", its secret the token as UTF-8 text. Every call blocks on
// D-Bus: never call it on the main thread.
class KeychainRefreshTokenStore final : public RefreshTokenStoring {
public:
    KeychainRefreshTokenStore(const QString& service, const QString& account);

    std::optional<QString> load() override;
    void save(const QString& token) override;
    void remove() override;

private:
    QByteArray service_;
    QByteArray account_;
};

} // namespace varnel
