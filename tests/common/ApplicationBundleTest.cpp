/*
 * Checks how the application's property list, resource folder and tool folder are derived from the
 * folder holding the executable. It also checks that the property list shipped in the build tree
 * loads with the expected keys and value types. The first test works only on path strings; the
 * second reads a real file whose location comes from the build environment.
 */
#include "common/ApplicationBundle.h"
#include "common/PropertyList.h"

#include <QtGlobal>

#include <gtest/gtest.h>

namespace {

TEST(ApplicationBundle, PropertyListLiesBesideTheExecutableFolder) {
    const QString expected = QStringLiteral("/opt/varnel/share/varnel-software-manager/Info.plist");
    // Both spellings of the bin folder, with and without a trailing slash, must give one path: the
    // bin part gives way to share plus the application's folder name.
    EXPECT_EQ(varnel::applicationPropertyListPath(QStringLiteral("/opt/varnel/bin")), expected);
    EXPECT_EQ(varnel::applicationPropertyListPath(QStringLiteral("/opt/varnel/bin/")), expected);
    EXPECT_EQ(varnel::applicationResourceDirectory(QStringLiteral("/opt/varnel/bin")),
              QStringLiteral("/opt/varnel/share/varnel-software-manager"));
    EXPECT_EQ(varnel::applicationToolDirectory(QStringLiteral("/opt/varnel/bin/")),
              QStringLiteral("/opt/varnel/libexec/varnel-software-manager"));
}

// The build tree has the install tree's shape, so the shipped property list is found from the
// build tree's bin folder; unconfigured, it carries every key with the readiness flag off.
TEST(ApplicationBundle, ShippedPropertyListIsFoundAndNotMarkedReady) {
    // The build folder comes from the environment, so this test needs VARNEL_BUILD_DIR set to a
    // tree that has been built.
    const QString binaryDirectory =
        qEnvironmentVariable("VARNEL_BUILD_DIR") + QStringLiteral("/bin");
    const varnel::BundleInfo info =
        varnel::loadBundleInfo(varnel::applicationPropertyListPath(binaryDirectory));

    // The lookup yields a pointer that is null when the key is absent, so each use below asserts
    // non-null before calling a type accessor on it.
    const auto value = [&](const char16_t* key) {
        return varnel::dictionaryValue(info, QString::fromUtf16(key));
    };
    ASSERT_NE(value(u"VarnelConfigurationReady"), nullptr);
    // boolean() is null unless the value holds a boolean, so the type is checked before the
    // dereference on the next line.
    ASSERT_NE(value(u"VarnelConfigurationReady")->boolean(), nullptr);
    EXPECT_FALSE(*value(u"VarnelConfigurationReady")->boolean());
    for (const char16_t* key :
         {u"CFBundleShortVersionString", u"VarnelAuth0Issuer", u"VarnelAuth0ClientID",
          u"VarnelAuth0Audience", u"VarnelBackendBaseURL", u"VarnelCallbackScheme",
          u"VarnelUpdateFeedURL", u"VarnelUpdatePublicKey"}) {
        SCOPED_TRACE(QString::fromUtf16(key).toStdString());
        ASSERT_NE(value(key), nullptr);
        EXPECT_NE(value(key)->string(), nullptr);
    }
    // These two keys are checked only for their container type, a dictionary and an array, not for
    // their contents.
    ASSERT_NE(value(u"VarnelReleasePublicKeys"), nullptr);
    EXPECT_NE(value(u"VarnelReleasePublicKeys")->dictionary(), nullptr);
    ASSERT_NE(value(u"VarnelReleaseDeniedKeyIDs"), nullptr);
    EXPECT_NE(value(u"VarnelReleaseDeniedKeyIDs")->array(), nullptr);
}

} // namespace
