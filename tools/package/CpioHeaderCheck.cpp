#include "package/CpioHeaderCheck.h"

#include "package/PackageToolError.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace varnel::tools {

namespace {

// The header layouts, as libarchive's cpio reader reads them.
enum class Layout { newc, odc, afio, binaryLittleEndian, binaryBigEndian };

struct Field {
    qsizetype offset;
    qsizetype size;
};

// newc: magic, then 13 fields of 8 hex digits; the name padded so that header and name end on a
// multiple of 4, the data padded to a multiple of 4.
constexpr qsizetype newcSize = 110;
constexpr Field newcMode{14, 8}, newcFileSize{54, 8}, newcNameSize{94, 8};
// odc: magic, then octal fields; nothing padded.
constexpr qsizetype odcSize = 76;
constexpr Field odcMode{18, 6}, odcNameSize{59, 6}, odcFileSize{65, 11};
// afio's large header: hex fields between four marker characters; nothing padded.
constexpr qsizetype afioSize = 116;
constexpr Field afioMode{31, 6}, afioNameSize{86, 4}, afioFileSize{99, 16};
// Binary: 16-bit words in the archive's byte order (the file size two words, high word first);
// name and data padded to an even length.
constexpr qsizetype binarySize = 26;
constexpr qsizetype binaryMode = 6, binaryNameSize = 20, binaryFileSize = 22;

constexpr std::uint64_t linkType = 0120000;
constexpr std::uint64_t typeMask = 0170000;

bool isDigit(char c, int base) {
    if (c >= '0' && c <= '7') {
        return true;
    }
    return base == 16 &&
           ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

bool allDigits(QByteArrayView bytes, int base) {
    return std::all_of(bytes.begin(), bytes.end(), [base](char c) { return isDigit(c, base); });
}

// The value of the digits up to the first character that is none, as libarchive reads a field.
// Fields hold at most 16 hex digits, so the value fits.
std::uint64_t number(QByteArrayView bytes, Field field, int base) {
    std::uint64_t value = 0;
    for (const char c : bytes.sliced(field.offset, field.size)) {
        if (!isDigit(c, base)) {
            break;
        }
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * std::uint64_t(base) + std::uint64_t(digit);
    }
    return value;
}

std::uint64_t word(QByteArrayView bytes, qsizetype offset, bool littleEndian) {
    const auto low =
        std::uint64_t(static_cast<unsigned char>(bytes[offset + (littleEndian ? 0 : 1)]));
    const auto high =
        std::uint64_t(static_cast<unsigned char>(bytes[offset + (littleEndian ? 1 : 0)]));
    return high << 8 | low;
}

bool isAfioHeader(QByteArrayView header) {
    return header[30] == 'm' && header[85] == 'n' && header[98] == 's' && header[115] == ':' &&
           allDigits(header.sliced(6, 24), 16) && allDigits(header.sliced(31, 54), 16) &&
           allDigits(header.sliced(86, 12), 16) && allDigits(header.sliced(99, 16), 16);
}

[[noreturn]] void refuse(const QString& reason) {
    throw PackageToolError(reason);
}

[[noreturn]] void refuseNoHeader() {
    refuse(QStringLiteral("no entry header where one belongs"));
}

} // namespace

QByteArray CpioHeaderCheck::take() {
    qsizetype checked = 0;
    for (;;) {
        const qsizetype available = pending_.size() - checked;
        if (dataLeft_ > 0) {
            const auto passed = qsizetype(std::min<std::int64_t>(dataLeft_, available));
            checked += passed;
            dataLeft_ -= passed;
            if (dataLeft_ > 0) {
                break;
            }
            continue;
        }
        std::optional<Header> header;
        try {
            header = readHeader(QByteArrayView(pending_).sliced(checked));
        } catch (const PackageToolError&) {
            // What came before the refused header goes on first; the next call refuses.
            if (checked == 0) {
                throw;
            }
            break;
        }
        if (!header || header->headerBytes > available) {
            break;
        }
        family_ = header->family;
        checked += header->headerBytes;
        dataLeft_ = header->dataBytes;
    }
    // Mostly everything goes on: then the bytes are handed over without a copy.
    if (checked == pending_.size()) {
        return std::exchange(pending_, {});
    }
    QByteArray taken = pending_.first(checked);
    pending_.remove(0, checked);
    return taken;
}

std::optional<CpioHeaderCheck::Header> CpioHeaderCheck::readHeader(QByteArrayView bytes) const {
    if (bytes.size() < 6) {
        return std::nullopt;
    }
    const auto byte = [&bytes](qsizetype index) {
        return static_cast<unsigned char>(bytes[index]);
    };
    const QByteArrayView magic = bytes.first(6);
    Layout layout = Layout::newc;
    Family family = Family::newc;
    if (magic == "070701" || magic == "070702") {
        layout = Layout::newc;
        family = Family::newc;
    } else if (magic == "070707") {
        layout = Layout::odc;
        family = Family::odc;
    } else if (magic == "070727") {
        layout = Layout::afio;
        family = Family::odc;
    } else if (byte(0) == 0xC7 && byte(1) == 0x71) {
        layout = Layout::binaryLittleEndian;
        family = Family::binaryLittleEndian;
    } else if (byte(0) == 0x71 && byte(1) == 0xC7) {
        layout = Layout::binaryBigEndian;
        family = Family::binaryBigEndian;
    } else {
        refuseNoHeader();
    }
    if (family_ && *family_ != family) {
        refuseNoHeader();
    }

    std::uint64_t mode = 0;
    std::uint64_t nameSize = 0;
    std::uint64_t fileSize = 0;
    std::uint64_t namePadding = 0;
    std::uint64_t dataPadding = 0;
    std::uint64_t dataLimit = std::uint64_t(limits_.dataBytes);
    qsizetype fixedSize = 0;
    switch (layout) {
    case Layout::newc:
        fixedSize = newcSize;
        if (bytes.size() < fixedSize) {
            return std::nullopt;
        }
        if (!allDigits(bytes.first(fixedSize), 16)) {
            refuseNoHeader();
        }
        mode = number(bytes, newcMode, 16);
        nameSize = number(bytes, newcNameSize, 16);
        fileSize = number(bytes, newcFileSize, 16);
        namePadding = (2 - nameSize) & 3;
        dataPadding = (0 - fileSize) & 3;
        break;
    case Layout::odc:
        fixedSize = odcSize;
        if (bytes.size() < fixedSize) {
            return std::nullopt;
        }
        if (!allDigits(bytes.first(fixedSize), 8)) {
            refuseNoHeader();
        }
        mode = number(bytes, odcMode, 8);
        nameSize = number(bytes, odcNameSize, 8);
        fileSize = number(bytes, odcFileSize, 8);
        break;
    case Layout::afio:
        fixedSize = afioSize;
        if (bytes.size() < fixedSize) {
            return std::nullopt;
        }
        if (!isAfioHeader(bytes.first(fixedSize))) {
            refuseNoHeader();
        }
        // libarchive reads the mode as octal, up to the first digit that is none.
        mode = number(bytes, afioMode, 8);
        nameSize = number(bytes, afioNameSize, 16);
        fileSize = number(bytes, afioFileSize, 16);
        break;
    case Layout::binaryLittleEndian:
    case Layout::binaryBigEndian: {
        fixedSize = binarySize;
        if (bytes.size() < fixedSize) {
            return std::nullopt;
        }
        const bool little = layout == Layout::binaryLittleEndian;
        mode = word(bytes, binaryMode, little);
        nameSize = word(bytes, binaryNameSize, little);
        fileSize =
            word(bytes, binaryFileSize, little) << 16 | word(bytes, binaryFileSize + 2, little);
        namePadding = nameSize & 1;
        dataPadding = fileSize & 1;
        // libarchive reads this size as a signed 32-bit number.
        dataLimit = std::min<std::uint64_t>(dataLimit, std::numeric_limits<std::int32_t>::max());
        break;
    }
    }

    if (nameSize > std::uint64_t(limits_.nameBytes)) {
        refuse(QStringLiteral("an entry header declares a name of %1 bytes, more than %2")
                   .arg(nameSize)
                   .arg(limits_.nameBytes));
    }
    if ((mode & typeMask) == linkType && fileSize > std::uint64_t(limits_.linkBytes)) {
        refuse(QStringLiteral("an entry header declares a link target of %1 bytes, more than %2")
                   .arg(fileSize)
                   .arg(limits_.linkBytes));
    }
    if (fileSize > dataLimit) {
        refuse(QStringLiteral("an entry header declares %1 bytes of data, more than %2")
                   .arg(fileSize)
                   .arg(dataLimit));
    }
    return Header{family, fixedSize + qsizetype(nameSize + namePadding),
                  std::int64_t(fileSize + dataPadding)};
}

} // namespace varnel::tools
