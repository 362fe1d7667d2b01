#include "signin/KeychainRefreshTokenStore.h"

#include "common/UTF8.h"
#include "signin/OAuthTokens.h"

#include <libsecret/secret.h>

#include <memory>

namespace varnel {

namespace {

// The generic-password schema; the name is not matched, so only the two attributes identify
// the item (as they do for `secret-tool lookup service … account …`).
const SecretSchema* refreshTokenSchema() {
    static SecretSchema* const schema = secret_schema_new(
        "org.freedesktop.Secret.Generic", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
        SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return schema;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

std::int32_t statusFor(const GError& error) {
    // Connecting to the bus fails with an I/O error; a bus without the service with these.
    if (error.domain == G_IO_ERROR) {
        return KeychainStatus::notAvailable;
    }
    if (error.domain == G_DBUS_ERROR) {
        switch (error.code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            return KeychainStatus::notAvailable;
        default:
            return KeychainStatus::internalError;
        }
    }
    if (error.domain == SECRET_ERROR && error.code == SECRET_ERROR_IS_LOCKED) {
        return KeychainStatus::interactionNotAllowed;
    }
    return KeychainStatus::internalError;
}

[[noreturn]] void throwStatus(ErrorPtr error) {
    throw KeychainStoreError(KeychainStoreErrorCode::status, statusFor(*error));
}

// libsecret's lookup and clear skip an item that stays locked (the unlock prompt was dismissed
// or could not be shown) without an error, as if nothing were stored. Whether an item is still
// there, locked or not, tells the two apart.
bool itemRemains(const QByteArray& service, const QByteArray& account) {
    GError* rawError = nullptr;
    GList* items = secret_password_search_sync(refreshTokenSchema(), SECRET_SEARCH_ALL, nullptr,
                                               &rawError, "service", service.constData(), "account",
                                               account.constData(), nullptr);
    if (rawError != nullptr) {
        throwStatus(ErrorPtr(rawError));
    }
    const bool remains = items != nullptr;
    g_list_free_full(items, g_object_unref);
    return remains;
}

[[noreturn]] void throwLocked() {
    throw KeychainStoreError(KeychainStoreErrorCode::status, KeychainStatus::interactionNotAllowed);
}

} // namespace

KeychainRefreshTokenStore::KeychainRefreshTokenStore(const QString& service, const QString& account)
    : service_(service.toUtf8()), account_(account.toUtf8()) {}

std::optional<QString> KeychainRefreshTokenStore::load() {
    GError* rawError = nullptr;
    ValuePtr value(secret_password_lookup_binary_sync(refreshTokenSchema(), nullptr, &rawError,
                                                      "service", service_.constData(), "account",
                                                      account_.constData(), nullptr));
    if (rawError != nullptr) {
        throwStatus(ErrorPtr(rawError));
    }
    if (!value) {
        if (itemRemains(service_, account_)) {
            throwLocked();
        }
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    const QByteArrayView bytes(data, static_cast<qsizetype>(length));
    if (bytes.isEmpty() || !utf8::isValid(bytes)) {
        throw KeychainStoreError(KeychainStoreErrorCode::unexpectedData, 0);
    }
    return QString::fromUtf8(bytes);
}

void KeychainRefreshTokenStore::save(const QString& token) {
    if (!hasTokenLength(token)) {
        throw KeychainStoreError(KeychainStoreErrorCode::invalidToken, 0);
    }
    const QByteArray bytes = token.toUtf8();
    ValuePtr value(secret_value_new(bytes.constData(), bytes.size(), "text/plain"));
    // Storing replaces the item with the same attributes in place, so a second save updates the
    // stored token instead of adding another item.
    GError* rawError = nullptr;
    secret_password_store_binary_sync(
        refreshTokenSchema(), SECRET_COLLECTION_DEFAULT, service_.constData(), value.get(), nullptr,
        &rawError, "service", service_.constData(), "account", account_.constData(), nullptr);
    if (rawError != nullptr) {
        throwStatus(ErrorPtr(rawError));
    }
}

void KeychainRefreshTokenStore::remove() {
    GError* rawError = nullptr;
    secret_password_clear_sync(refreshTokenSchema(), nullptr, &rawError, "service",
                               service_.constData(), "account", account_.constData(), nullptr);
    if (rawError != nullptr) {
        throwStatus(ErrorPtr(rawError));
    }
    if (itemRemains(service_, account_)) {
        throwLocked();
    }
}

} // namespace varnel
