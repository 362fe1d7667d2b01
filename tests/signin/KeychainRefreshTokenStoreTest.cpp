/*
 * Tests KeychainRefreshTokenStore against a real Secret Service keyring through libsecret. The
 * cases cover saving, loading and removing a token; updating the single item in place; accepting
 * tokens only between 16 and 16384 UTF-8 bytes; and reporting stored bytes that are not valid
 * UTF-8. A raw schema with the same service and account attributes lets tests write and inspect
 * items directly. Two death tests run in child processes, so a changed D-Bus session address or a
 * locked private keyring cannot disturb the other tests.
 */
#include "signin/KeychainRefreshTokenStore.h"

#include "ErrorOf.h"
#include "PrivateKeyring.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>

using namespace varnel;
using varnel::test::errorOf;

namespace {

// The service attribute shared by the store under test and by the raw schema lookups below.
const QString service = QStringLiteral("de.varnelaudio.softwaremanager.oauth");

// The same item as the store sees it, for writing data the store would never write and for
// looking at what it wrote.
SecretSchema* const rawSchema = secret_schema_new(
    "org.freedesktop.Secret.Generic", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
    SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);

// The error the store throws for a keychain status code.
KeychainStoreError statusError(std::int32_t status) {
    return KeychainStoreError(KeychainStoreErrorCode::status, status);
}

// Each test has its own account, so tests running side by side never share an item. The keyring
// is the private one of the test command's D-Bus session, never the developer's own.
class KeychainRefreshTokenStoreTest : public testing::Test {
protected:
    void SetUp() override {
        // Fails the test outright outside the prepared keyring session, instead of touching
        // another keyring.
        if (qEnvironmentVariableIsEmpty("VARNEL_TEST_KEYRING_PASSWORD")) {
            GTEST_FAIL() << "keychain tests run only inside the private keyring session of "
                            "scripts/test.sh";
        }
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // The test name, with / replaced, plus the process id, so concurrent processes and
        // parameterised names get separate accounts.
        account_ = QStringLiteral("test-%1-%2")
                       .arg(QString::fromUtf8(info->name()).replace(u'/', u'-'))
                       .arg(QCoreApplication::applicationPid())
                       .toUtf8();
        store_.emplace(service, QString::fromUtf8(account_));
    }

    // Removes the item so no token is left in the keyring. store_ is empty if SetUp failed before
    // emplace.
    void TearDown() override {
        if (store_) {
            store_->remove();
        }
    }

    void writeRaw(const QByteArray& data) {
        GError* error = nullptr;
        // Stores the bytes exactly as given, bypassing the store's own checks, under the same
        // attributes the store uses.
        SecretValue* value = secret_value_new(data.constData(), data.size(), "text/plain");
        secret_password_store_binary_sync(rawSchema, SECRET_COLLECTION_DEFAULT, "test", value,
                                          nullptr, &error, "service", service.toUtf8().constData(),
                                          "account", account_.constData(), nullptr);
        secret_value_unref(value);
        // gtest evaluates the streamed message only on failure, so error->message is read only
        // when error is set.
        ASSERT_EQ(error, nullptr) << error->message;
    }

    // Object paths of the items that carry this test's attributes.
    QStringList itemPaths() {
        GError* error = nullptr;
        // SECRET_SEARCH_ALL returns every matching item, not only the first, so a duplicate item
        // would show up here.
        GList* items = secret_password_search_sync(rawSchema, SECRET_SEARCH_ALL, nullptr, &error,
                                                   "service", service.toUtf8().constData(),
                                                   "account", account_.constData(), nullptr);
        EXPECT_EQ(error, nullptr);
        QStringList paths;
        for (GList* item = items; item != nullptr; item = item->next) {
            // Each item is a D-Bus proxy, and its object path identifies the item; an equal path
            // list means the same item was updated.
            paths << QString::fromUtf8(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item->data)));
        }
        g_list_free_full(items, g_object_unref);
        return paths;
    }

    QByteArray account_;
    // Optional so SetUp can construct the store once the account is known.
    std::optional<KeychainRefreshTokenStore> store_;
};

TEST_F(KeychainRefreshTokenStoreTest, NothingStoredLoadsNoneAndRemovesWithoutError) {
    EXPECT_EQ(store_->load(), std::nullopt);
    EXPECT_NO_THROW(store_->remove());
    EXPECT_EQ(store_->load(), std::nullopt);
}

TEST_F(KeychainRefreshTokenStoreTest, SecondSaveUpdatesTheSameItem) {
    const QString first = QStringLiteral("first-refresh-token-0001");
    const QString second = QStringLiteral("second-refresh-token-0002");

    store_->save(first);
    EXPECT_EQ(store_->load(), first);
    const QStringList added = itemPaths();
    ASSERT_EQ(added.size(), 1);

    store_->save(second);
    EXPECT_EQ(store_->load(), second);
    EXPECT_EQ(itemPaths(), added);
}

TEST_F(KeychainRefreshTokenStoreTest, RemoveDeletesTheItem) {
    store_->save(QStringLiteral("refresh-token-to-remove"));
    store_->remove();
    EXPECT_EQ(store_->load(), std::nullopt);
    EXPECT_TRUE(itemPaths().isEmpty());
}

// Length is counted in UTF-8 bytes: ä takes 2 bytes, so 8 of them make 16 bytes and are accepted,
// while 7 plus one a make 15 and are rejected. The accepted range runs from 16 to 16384 bytes, and
// an empty token is rejected.
TEST_F(KeychainRefreshTokenStoreTest, SaveChecksTheTokenLengthInUtf8Bytes) {
    const struct {
        QString token;
        bool accepted;
    } cases[] = {
        {QString(15, u'a'), false},       {QString(16, u'a'), true},
        {QString(8, u'ä'), true}, // 8 characters, 16 bytes
        {QString(7, u'ä') + u'a', false}, {QString(16384, u'a'), true},
        {QString(16385, u'a'), false},    {QString(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token.toUtf8().size());
        // Clears the item before each case, so a rejected save can be seen to leave nothing
        // stored.
        store_->remove();
        const auto error = errorOf<KeychainStoreError>([&] { store_->save(c.token); });
        if (c.accepted) {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_EQ(store_->load(), c.token);
        } else {
            EXPECT_EQ(error, KeychainStoreError(KeychainStoreErrorCode::invalidToken, 0));
            EXPECT_EQ(store_->load(), std::nullopt);
        }
    }
}

TEST_F(KeychainRefreshTokenStoreTest, StoredDataThatIsNoTextIsUnexpected) {
    // Empty data and byte sequences that are not valid UTF-8. Each is written over the same item
    // in turn.
    for (const QByteArray& data : {QByteArray(), QByteArray("refresh-\xff\xfe-token-bytes"),
                                   QByteArray("overlong-\xc0\xaf-slash-in-token")}) {
        SCOPED_TRACE(data.toHex().toStdString());
        writeRaw(data);
        EXPECT_EQ(errorOf<KeychainStoreError>([&] { store_->load(); }),
                  KeychainStoreError(KeychainStoreErrorCode::unexpectedData, 0));
    }
}

// Runs in a child process whose session bus address leads nowhere, so that no connection made
// by an earlier test is reused.
[[noreturn]] void callEveryOperationWithoutSecretService() {
    // The child's bus address leads nowhere, so every operation must meet a missing Secret
    // Service.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/varnel-test-bus");
    KeychainRefreshTokenStore store(service, QStringLiteral("test-no-secret-service"));
    const auto expected = statusError(KeychainStatus::notAvailable);
    const bool allUnavailable = errorOf<KeychainStoreError>([&] { store.load(); }) == expected &&
                                errorOf<KeychainStoreError>([&] {
                                    store.save(QStringLiteral("refresh-token-never-stored"));
                                }) == expected &&
                                errorOf<KeychainStoreError>([&] { store.remove(); }) == expected;
    // _Exit ends the child without running destructors or exit handlers. The exit code is 0 only
    // when all three calls failed with notAvailable.
    std::_Exit(allUnavailable ? 0 : 1);
}

TEST(KeychainRefreshTokenStoreWithoutServiceTest, EveryCallReportsTheMissingSecretService) {
    // The threadsafe style re-executes the test binary for the child, which avoids forking a
    // process that already runs threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(callEveryOperationWithoutSecretService(), testing::ExitedWithCode(0), "");
}

// Runs in a child process on a private keyring, for locking the shared one would disturb the
// keychain tests running beside this one. With the collection locked and no prompt possible,
// nothing may read as success: not a load ("nothing stored"), not a remove that leaves the item.
bool everyOperationOnALockedItemFails() {
    varnel::test::PrivateKeyring keyring;
    qputenv("DBUS_SESSION_BUS_ADDRESS", keyring.address());
    KeychainRefreshTokenStore store(service, QStringLiteral("test-locked-keyring"));
    const QString token = QStringLiteral("refresh-token-behind-a-lock");
    // Saved before locking, so a locked item with a known token exists.
    store.save(token);
    keyring.lockDefaultCollection();

    const auto expected = statusError(KeychainStatus::interactionNotAllowed);
    bool allRefused = true;
    // Records every operation that did not fail with interactionNotAllowed and names it on stderr,
    // so one run reports all of them.
    const auto check = [&](const char* operation, const std::optional<KeychainStoreError>& error) {
        if (error != expected) {
            std::fprintf(stderr, "%s on a locked keyring did not fail as expected\n", operation);
            allRefused = false;
        }
    };
    check("load", errorOf<KeychainStoreError>([&] { store.load(); }));
    check("save", errorOf<KeychainStoreError>(
                      [&] { store.save(QStringLiteral("another-refresh-token-0002")); }));
    check("remove", errorOf<KeychainStoreError>([&] { store.remove(); }));

    // The item is still there, with its old token.
    GError* error = nullptr;
    // The item is looked up under the raw schema; exactly one match must remain after the refused
    // remove.
    GList* items = secret_password_search_sync(rawSchema, SECRET_SEARCH_ALL, nullptr, &error,
                                               "service", service.toUtf8().constData(), "account",
                                               "test-locked-keyring", nullptr);
    if (error != nullptr || g_list_length(items) != 1) {
        std::fprintf(stderr, "the locked item is gone\n");
        allRefused = false;
    }
    g_list_free_full(items, g_object_unref);
    return allRefused;
}

TEST(KeychainRefreshTokenStoreLockedTest, EveryOperationOnALockedItemFailsAsNotAllowed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit code carries the result, because EXPECT_EXIT sees only how the child ended.
    EXPECT_EXIT(std::_Exit(everyOperationOnALockedItemFails() ? 0 : 1), testing::ExitedWithCode(0),
                "");
}

} // namespace
