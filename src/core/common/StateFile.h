#pragma once

#include "common/Errors.h"
#include "common/FileOperations.h"
#include "common/UniqueFd.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <utility>

namespace varnel {

// The three meanings every state-file error has; each store maps them to its own error type
// (storeError below).
enum class StateFileErrorCode {
    invalidContent, // the bytes read are not what the store can use
    unsafePath,     // something on disk is not what it must be
    io,             // a write-side step failed
};
using StateFileError = ComponentError<StateFileErrorCode>;

// One small JSON state file of this program, in the last folder of a chain of folders below the
// user's home directory. Only this program writes it, but anything may have been put in its way
// there (a link in place of a folder, someone else's folder, a hard link, a FIFO, a huge file, a
// broken document), so every access walks the chain without following a link, checks what it
// opened, caps what it reads and checks the text strictly before anyone decodes it, and writes
// through a temporary file and a rename.
class StateFile {
public:
    // `fileName` is a plain name in the last folder; `cap` the largest size read, in bytes.
    StateFile(QString homeDirectory, QStringList folders, const QString& fileName, qsizetype cap);

    // The last folder of the chain, walked from the home directory one level at a time without
    // following a link; nothing when a folder is missing and `missing` is absent. With create,
    // missing folders are made with mode 0700. Only the last folder must belong to the user and
    // be writable by no one else; the folders above it need only be real folders. Throws
    // StateFileError: unsafePath, or io when a folder cannot be made.
    std::optional<UniqueFd> openDirectory(files::MissingFolders missing) const;

    // The file's bytes, strictly valid JSON (StrictJSONValidator), or nothing when the file or a
    // folder on the way is missing. The file must be a regular file of the user with no second
    // name (one link, or none when a writer replaced or removed it after it was opened here)
    // and 1 to `cap` bytes (unsafePath otherwise); one read of up to `cap` + 1 bytes must give 1
    // to `cap` (invalidContent otherwise). Throws StateFileError or StrictJSONError.
    std::optional<QByteArray> read() const;

    // Replaces the file in the open last folder atomically (files::replaceFile); throws
    // StateFileError::io, and then any earlier file is left as it was.
    void replace(int folder, QByteArrayView bytes, QByteArrayView temporaryPrefix) const;

    const QByteArray& fileName() const { return fileName_; }

    // A regular file owned by the user; the caller judges its link count.
    static bool isOwnFile(const struct stat& status);

private:
    QString homeDirectory_;
    QStringList folders_;
    QByteArray fileName_;
    qsizetype cap_;
};

// The store's own error for a state-file error: `content` for invalidContent, and the store's
// unsafePath and io cases for the other two.
template <typename Error>
Error storeError(const StateFileError& error, typename Error::Code content) {
    switch (error.code()) {
    case StateFileErrorCode::invalidContent:
        return Error(content);
    case StateFileErrorCode::unsafePath:
        return Error(Error::Code::unsafePath);
    case StateFileErrorCode::io:
        break;
    }
    return Error(Error::Code::io);
}

// Runs a store's state-file steps, each turning its StateFileError into the store's own error
// as storeError does, `content` for a fault of the file's content.
template <typename Error> struct StateFileStep {
    typename Error::Code content;

    template <typename Step> decltype(auto) operator()(Step&& step) const {
        try {
            return std::invoke(std::forward<Step>(step));
        } catch (const StateFileError& error) {
            throw storeError<Error>(error, content);
        }
    }
};

} // namespace varnel
