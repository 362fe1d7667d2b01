#include "common/StateFile.h"

#include "common/StrictJSON.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace varnel {

namespace {

[[noreturn]] void fail(StateFileErrorCode code) {
    throw StateFileError(code);
}

} // namespace

StateFile::StateFile(QString homeDirectory, QStringList folders, const QString& fileName,
                     qsizetype cap)
    : homeDirectory_(std::move(homeDirectory)), folders_(std::move(folders)),
      fileName_(files::encodedName(fileName)), cap_(cap) {}

std::optional<UniqueFd> StateFile::openDirectory(files::MissingFolders missing) const {
    std::optional<UniqueFd> folder;
    try {
        const UniqueFd home = files::openDirectory(homeDirectory_);
        folder = files::openDirectoryChain(home.get(), folders_, missing);
    } catch (const files::FolderChainError& error) {
        fail(error.step() == files::FolderChainError::Step::creating
                 ? StateFileErrorCode::io
                 : StateFileErrorCode::unsafePath);
    } catch (const std::system_error&) {
        fail(StateFileErrorCode::unsafePath);
    }
    if (!folder) {
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(folder->get(), &status) != 0 || status.st_uid != ::getuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fail(StateFileErrorCode::unsafePath);
    }
    return folder;
}

std::optional<QByteArray> StateFile::read() const {
    const std::optional<UniqueFd> folder = openDirectory(files::MissingFolders::absent);
    if (!folder) {
        return std::nullopt;
    }
    UniqueFd file;
    try {
        // O_NONBLOCK: a FIFO in the file's place must not stall the open.
        file = files::openAt(folder->get(), fileName_, O_RDONLY | O_NONBLOCK);
    } catch (const std::system_error& error) {
        if (error.code().value() == ENOENT) {
            return std::nullopt;
        }
        fail(StateFileErrorCode::unsafePath);
    }
    // More than one link is a second name. None means that a writer replaced or removed the
    // file after this open: what was opened is the old file, read as it was.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !isOwnFile(status) || status.st_nlink > 1 ||
        status.st_size < 1 || status.st_size > cap_) {
        fail(StateFileErrorCode::unsafePath);
    }
    // One more byte than the cap is asked for, so a file that grew after the check shows.
    QByteArray bytes(cap_ + 1, '\0');
    std::size_t count = 0;
    try {
        count = files::readSome(file.get(), bytes.data(), std::size_t(bytes.size()));
    } catch (const std::system_error&) {
        fail(StateFileErrorCode::invalidContent);
    }
    if (count < 1 || qsizetype(count) > cap_) {
        fail(StateFileErrorCode::invalidContent);
    }
    bytes.truncate(qsizetype(count));
    StrictJSONValidator::validate(bytes);
    return bytes;
}

void StateFile::replace(int folder, QByteArrayView bytes, QByteArrayView temporaryPrefix) const {
    try {
        files::replaceFile(folder, fileName_, bytes, temporaryPrefix);
    } catch (const std::system_error&) {
        fail(StateFileErrorCode::io);
    }
}

bool StateFile::isOwnFile(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_uid == ::getuid();
}

} // namespace varnel
