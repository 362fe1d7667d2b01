#include "TemporaryHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace varnel::test {

TemporaryHome::TemporaryHome(const QString& parentFolder)
    : directory_(parentFolder + QStringLiteral("/varnel-home-XXXXXX")) {
    if (!directory_.isValid()) {
        throw std::runtime_error("cannot create a temporary home directory");
    }
    QFile::setPermissions(directory_.path(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString TemporaryHome::filePath(const QString& relativePath) const {
    return directory_.filePath(relativePath);
}

QString TemporaryHome::makeDirectory(const QString& relativePath) const {
    const QString absolute = filePath(relativePath);
    QString current = path();
    for (const QString& part : relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        current += QLatin1Char('/') + part;
        if (!QFileInfo(current).isDir()) {
            if (!QDir().mkdir(current)) {
                throw std::runtime_error("cannot create a folder in the temporary home");
            }
            QFile::setPermissions(current, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }
    return absolute;
}

QString TemporaryHome::writeFile(const QString& relativePath, const QByteArray& contents) const {
    const QString folder = QFileInfo(relativePath).path();
    if (folder != QLatin1String(".")) {
        makeDirectory(folder);
    }
    const QString absolute = filePath(relativePath);
    QFile file(absolute);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(contents) != contents.size()) {
        throw std::runtime_error("cannot write a file in the temporary home");
    }
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return absolute;
}

QByteArray TemporaryHome::readFile(const QString& relativePath) const {
    QFile file(filePath(relativePath));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read a file in the temporary home");
    }
    return file.readAll();
}

namespace {

void handOver(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    ASSERT_EQ(::lchown(encoded.constData(), unprivilegedUser, unprivilegedUser), 0)
        << path.toStdString();
    struct stat status {};
    ASSERT_EQ(::lstat(encoded.constData(), &status), 0) << path.toStdString();
    if (S_ISDIR(status.st_mode)) {
        const QStringList names = QDir(path).entryList(QDir::AllEntries | QDir::Hidden |
                                                       QDir::System | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            handOver(path + u'/' + name);
        }
    }
}

} // namespace

void TemporaryHome::handToUnprivilegedUser() const {
    if (::geteuid() == 0) {
        handOver(path());
    }
}

bool becomeUnprivilegedUser() {
    if (::geteuid() != 0) {
        return true;
    }
    return ::setgroups(0, nullptr) == 0 && ::setgid(unprivilegedUser) == 0 &&
           ::setuid(unprivilegedUser) == 0;
}

mode_t permissionsOf(const QString& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
    return status.st_mode & 07777;
}

} // namespace varnel::test
