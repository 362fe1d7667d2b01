#include "StandInTools.h"

#include "DemoOpenSSL.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace varnel::test {

namespace {

void writeFile(const QString& path, const std::string& pem) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(pem.data(), qint64(pem.size())) != qint64(pem.size())) {
        throw std::runtime_error("cannot write a test key file");
    }
}

QString buildDirectory() {
    const QString folder = qEnvironmentVariable("VARNEL_BUILD_DIR");
    if (folder.isEmpty()) {
        throw std::runtime_error("VARNEL_BUILD_DIR is not set");
    }
    return folder;
}

} // namespace

StandInPackageSigning::StandInPackageSigning(const char* signerName) {
    if (!folder_.isValid()) {
        throw std::runtime_error("cannot make a folder for test keys");
    }
    const Identity signer = authority_.issueSigningIdentity(signerName);
    writeFile(signerCertificateFile(), demo::certificatePEM(signer.certificate.get()));
    writeFile(signerKeyFile(), demo::privateKeyPEM(signer.key.get()));
    writeFile(authorityFile(), authority_.certificatePEM());
    KeyPointer notary(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!notary) {
        throw std::runtime_error("cannot make a notary key");
    }
    writeFile(notaryKeyFile(), demo::privateKeyPEM(notary.get()));
    writeFile(notaryPublicKeyFile(), demo::publicKeyPEM(notary.get()));
}

StandInToolTree::StandInToolTree(const StandInPackageSigning& trusted) {
    const QDir root(root_.path());
    if (!root_.isValid() || !root.mkpath(QStringLiteral("libexec/varnel-software-manager")) ||
        !root.mkpath(QStringLiteral("etc/varnel-software-manager"))) {
        throw std::runtime_error("cannot make a tool tree");
    }
    const QDir built(builtToolPath(QString()));
    for (const QString& tool : built.entryList(QDir::Files)) {
        if (!QFile::copy(built.filePath(tool), toolPath(tool))) {
            throw std::runtime_error("cannot copy a stand-in tool");
        }
    }
    const QString settings = trustFolder() + QLatin1Char('/');
    if (!QFile::copy(trusted.authorityFile(),
                     settings + QStringLiteral("installer-authorities.pem")) ||
        !QFile::copy(trusted.notaryPublicKeyFile(), settings + QStringLiteral("notary-keys.pem"))) {
        throw std::runtime_error("cannot write the trust settings");
    }
}

QString StandInToolTree::toolPath(const QString& name) const {
    return root_.filePath(QStringLiteral("libexec/varnel-software-manager/") + name);
}

QString StandInToolTree::trustFolder() const {
    return root_.filePath(QStringLiteral("etc/varnel-software-manager"));
}

QHash<QString, QString> StandInToolTree::toolMapping() const {
    return {{QStringLiteral("/usr/sbin/pkgutil"), toolPath(QStringLiteral("pkgutil"))},
            {QStringLiteral("/usr/sbin/spctl"), toolPath(QStringLiteral("spctl"))}};
}

QString builtToolPath(const QString& name) {
    return buildDirectory() + QStringLiteral("/libexec/varnel-software-manager/") + name;
}

QString demoProductDescription(const QString& version) {
    return buildDirectory() + QStringLiteral("/demo-product/") + version +
           QStringLiteral("/package.json");
}

ToolRun runTool(const QString& program, const QStringList& arguments,
                const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(-1)) {
        ADD_FAILURE() << "the tool did not run: " << program.toStdString();
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

void buildPackage(const QString& description, const QString& output, PackageSeal seal) {
    QStringList arguments{QStringLiteral("--description"), description, QStringLiteral("--output"),
                          output};
    if (seal.signer != nullptr) {
        arguments << QStringLiteral("--certificate") << seal.signer->signerCertificateFile()
                  << QStringLiteral("--key") << seal.signer->signerKeyFile();
    }
    if (seal.notary != nullptr) {
        arguments << QStringLiteral("--notary-key") << seal.notary->notaryKeyFile();
    }
    const ToolRun run = runTool(builtToolPath(QStringLiteral("varnel-package-builder")), arguments);
    ASSERT_EQ(run.status, 0) << run.standardError.toStdString();
}

StandInPackageSigning* StandInPackageTest::signing_ = nullptr;
StandInToolTree* StandInPackageTest::tree_ = nullptr;

void StandInPackageTest::SetUpTestSuite() {
    signing_ = new StandInPackageSigning();
    tree_ = new StandInToolTree(*signing_);
}

void StandInPackageTest::TearDownTestSuite() {
    delete tree_;
    delete signing_;
    tree_ = nullptr;
    signing_ = nullptr;
}

QString StandInPackageTest::package(const QString& version, PackageSeal seal) {
    const QString path = folder_.filePath(version + QStringLiteral(".pkg"));
    buildPackage(demoProductDescription(version), path, seal);
    return path;
}

} // namespace varnel::test
