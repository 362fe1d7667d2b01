#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>

namespace varnel::tools {

// Checks the entry headers of a cpio stream before libarchive reads them. libarchive's cpio
// reader reserves as much memory as a header declares for the entry's name, and for a link's
// target, before the entry reaches any check of ours (4 GiB for a name size of 0xFFFFFFFF). So
// the payload reader hands the stream to libarchive only through this check, which lets bytes
// through up to a header that is whole and within the limits, never beyond.
//
// It reads every flavour libarchive's reader takes (newc with or without CRC, odc and afio's
// large headers, binary in either byte order) at the positions libarchive reads them. Where
// libarchive would search onwards for something that looks like a header (after damage, or
// after a header of another flavour), the check refuses instead, so that libarchive never reads
// a header the check has not seen.
class CpioHeaderCheck {
public:
    struct Limits {
        std::int64_t nameBytes; // an entry's name, its terminating NUL included
        std::int64_t linkBytes; // a symbolic link's target
        std::int64_t dataBytes; // one entry's data
    };

    explicit CpioHeaderCheck(Limits limits) : limits_(limits) {}

    // The next bytes of the stream.
    void append(QByteArrayView bytes) { pending_.append(bytes); }

    // Takes the bytes that may go on: everything before the first header that is not whole yet.
    // Throws PackageToolError for a refused header, once everything before it has been taken.
    QByteArray take();

private:
    enum class Family { newc, odc, binaryLittleEndian, binaryBigEndian };

    // A header that passed: the bytes from its start to the entry's data (fixed part, name and
    // padding), and from there to the next header (data and padding).
    struct Header {
        Family family;
        qsizetype headerBytes;
        std::int64_t dataBytes;
    };

    // The header at the start of `bytes`; nothing while its fixed part is incomplete.
    std::optional<Header> readHeader(QByteArrayView bytes) const;

    Limits limits_;
    std::optional<Family> family_; // fixed by the first header, as libarchive's reader is
    QByteArray pending_;           // bytes not taken yet
    std::int64_t dataLeft_ = 0;    // of the current entry's data and padding, not taken yet
};

} // namespace varnel::tools
