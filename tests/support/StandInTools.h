#pragma once

#include "TemporaryHome.h"
#include "TestCertificateAuthority.h"

#include <QHash>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace varnel::test {

// The people behind a stand-in package, made when the test runs: an installer certificate
// authority with a "Developer ID Installer: Varnel Audio (…)" signer, and a notary's Ed25519
// key. Each instance is new: a tree that trusts one trusts no other.
class StandInPackageSigning {
public:
    // signerName: the signing certificate's common name.
    explicit StandInPackageSigning(
        const char* signerName = "Developer ID Installer: Varnel Audio (V4RN3L4UD1)");

    // PEM files in a folder of their own: the signer's certificate, its key, the notary's key,
    // and what a tree trusts (the authority's certificate, the notary's public key).
    QString signerCertificateFile() const { return file(QStringLiteral("signer.pem")); }
    QString signerKeyFile() const { return file(QStringLiteral("signer.key")); }
    QString notaryKeyFile() const { return file(QStringLiteral("notary.key")); }
    QString authorityFile() const { return file(QStringLiteral("authority.pem")); }
    QString notaryPublicKeyFile() const { return file(QStringLiteral("notary.pub")); }

private:
    QString file(const QString& name) const { return folder_.filePath(name); }

    TestCertificateAuthority authority_;
    QTemporaryDir folder_;
};

// A temporary install tree: copies of the stand-in tools of the build in
// libexec/varnel-software-manager/, trusting the given authority and notary through
// etc/varnel-software-manager/.
class StandInToolTree {
public:
    explicit StandInToolTree(const StandInPackageSigning& trusted);

    QString toolPath(const QString& name) const;
    // etc/varnel-software-manager/, the folder of the trust settings.
    QString trustFolder() const;
    // "/usr/sbin/pkgutil" and "/usr/sbin/spctl" to their stand-ins, for a MappingCommandRunner.
    QHash<QString, QString> toolMapping() const;

private:
    QTemporaryDir root_;
};

// The build's own folder of stand-in tools, and the demo product's builder input of a version
// ("1.0.0" or "1.1.0").
QString builtToolPath(const QString& name);
QString demoProductDescription(const QString& version);

struct PackageSeal {
    const StandInPackageSigning* signer = nullptr; // unsigned without
    const StandInPackageSigning* notary = nullptr; // no ticket without
};

// Runs the package builder; fails the test when it fails.
void buildPackage(const QString& description, const QString& output, PackageSeal seal);

// A tool's run: exit status and both streams.
struct ToolRun {
    int status = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};
ToolRun runTool(const QString& program, const QStringList& arguments,
                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

// Tests of what installs the demo product's packages: one signer for the whole suite, which the
// suite's tool tree trusts, and per test a folder for packages and a home to install into.
class StandInPackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    // The demo product's package of a version, built into the test's folder; signed and
    // notarized by the trusted signer unless told otherwise.
    QString package(const QString& version, PackageSeal seal = {signing_, signing_});

    static StandInPackageSigning* signing_;
    static StandInToolTree* tree_;
    QTemporaryDir folder_;
    TemporaryHome home_;
};

} // namespace varnel::test
