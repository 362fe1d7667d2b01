#include "common/PropertyList.h"

#include "common/ASCII.h"
#include "common/FileOperations.h"
#include "common/UTF8.h"
#include "common/UniqueFd.h"

#include <QFile>
#include <QSet>
#include <QXmlStreamReader>

#include <plist/plist.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <locale.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace varnel {

namespace {

constexpr int maximumDepth = 128;
constexpr qsizetype maximumValues = 100'000;

// libplist keeps dates as signed 32-bit seconds from 2001-01-01T00:00:00Z.
constexpr qint64 referenceDateSinceEpoch = 978'307'200;

[[noreturn]] void throwMalformed() {
    throw PropertyListError(PropertyListErrorCode::malformed);
}

bool isXMLSpace(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

// Plain decimal text, an optional minus sign and digits without a leading zero, within the
// signed 64-bit range. libplist reads a leading zero as the start of an octal number.
bool isIntegerText(QStringView text) {
    const QStringView digits = text.startsWith(u'-') ? text.sliced(1) : text;
    if (digits.size() > 1 && digits.front() == u'0') {
        return false;
    }
    const QByteArray latin = text.toLatin1();
    std::int64_t value = 0;
    const char* end = latin.constData() + latin.size();
    const auto [stop, error] = std::from_chars(latin.constData(), end, value);
    return !latin.isEmpty() && error == std::errc() && stop == end && text.front() != u'+';
}

// A decimal number, or one of the infinity and not-a-number spellings, with an optional sign
// and nothing around it.
bool isRealText(QStringView text) {
    const QByteArray latin = text.toLatin1();
    QByteArrayView number = latin;
    if (number.startsWith('+')) {
        number = number.sliced(1);
        if (number.startsWith('-')) {
            return false;
        }
    }
    double value = 0;
    const char* end = number.data() + number.size();
    const auto [stop, error] = std::from_chars(number.data(), end, value);
    return !number.isEmpty() && error == std::errc() && stop == end;
}

// "YYYY-MM-DDTHH:MM:SSZ" naming a real instant in the range libplist can hold.
bool isDateText(QStringView text) {
    static constexpr QStringView pattern = u"dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != pattern.size()) {
        return false;
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (pattern[i] == u'd' ? !ascii::isDigit(text[i]) : text[i] != pattern[i]) {
            return false;
        }
    }
    // Written back, the instant must give the same text: Qt reads "T24:00:00" as the next
    // midnight, libplist as the midnight that starts the same day.
    const QDateTime date = QDateTime::fromString(text.toString(), Qt::ISODate);
    if (!date.isValid() || date.toString(Qt::ISODate) != text) {
        return false;
    }
    const qint64 seconds = date.toSecsSinceEpoch() - referenceDateSinceEpoch;
    return seconds >= std::numeric_limits<std::int32_t>::min() &&
           seconds <= std::numeric_limits<std::int32_t>::max();
}

// Padded standard base64 in groups of four, with XML white space allowed between characters.
bool isBase64Text(QStringView text) {
    qsizetype count = 0;
    qsizetype padding = 0;
    for (QChar c : text) {
        if (isXMLSpace(c)) {
            continue;
        }
        const bool alphabet = ascii::isLetterOrDigit(c) || c == u'+' || c == u'/';
        if (c == u'=') {
            ++padding;
        } else if (!alphabet || padding > 0) {
            return false;
        }
        ++count;
    }
    return count % 4 == 0 && padding <= 2;
}

// Walks an XML property list with QXmlStreamReader and refuses everything that libplist would
// read leniently or wrongly. It builds nothing: libplist reads the document once it passed.
class XMLPropertyListChecker {
public:
    explicit XMLPropertyListChecker(QByteArrayView bytes) : reader_(bytes.toByteArray()) {}

    void check() {
        readProlog();
        if (reader_.qualifiedName() != u"plist") {
            throwMalformed();
        }
        for (const QXmlStreamAttribute& attribute : reader_.attributes()) {
            if (attribute.qualifiedName() != u"version") {
                throwMalformed();
            }
        }
        if (nextStructural() != QXmlStreamReader::StartElement) {
            throwMalformed();
        }
        checkValue(0);
        if (nextStructural() != QXmlStreamReader::EndElement) {
            throwMalformed();
        }
        // Only comments and white space may follow; the reader itself refuses further content.
        if (nextStructural() != QXmlStreamReader::EndDocument || reader_.hasError()) {
            throwMalformed();
        }
    }

private:
    void readProlog() {
        for (;;) {
            switch (reader_.readNext()) {
            case QXmlStreamReader::StartDocument: {
                const QStringView encoding = reader_.documentEncoding();
                if (!encoding.isEmpty() && encoding.compare(u"UTF-8", Qt::CaseInsensitive) != 0) {
                    throwMalformed();
                }
                break;
            }
            case QXmlStreamReader::DTD:
                if (!reader_.entityDeclarations().isEmpty()) {
                    throwMalformed();
                }
                break;
            case QXmlStreamReader::Comment:
                break;
            case QXmlStreamReader::Characters:
                if (!reader_.isWhitespace()) {
                    throwMalformed();
                }
                break;
            case QXmlStreamReader::StartElement:
                return;
            default:
                throwMalformed();
            }
        }
    }

    // The next element boundary, skipping comments and white space between elements.
    QXmlStreamReader::TokenType nextStructural() {
        for (;;) {
            const QXmlStreamReader::TokenType token = reader_.readNext();
            switch (token) {
            case QXmlStreamReader::Comment:
                continue;
            case QXmlStreamReader::Characters:
                if (reader_.isWhitespace() && !reader_.isCDATA()) {
                    continue;
                }
                throwMalformed();
            case QXmlStreamReader::StartElement:
            case QXmlStreamReader::EndElement:
            case QXmlStreamReader::EndDocument:
                return token;
            default:
                throwMalformed();
            }
        }
    }

    // The text of a scalar element up to its end tag; CDATA only where text is free.
    QString readText(bool allowCDATA) {
        QString text;
        for (;;) {
            switch (reader_.readNext()) {
            case QXmlStreamReader::Characters:
                if (reader_.isCDATA() && !allowCDATA) {
                    throwMalformed();
                }
                text += reader_.text();
                break;
            case QXmlStreamReader::EndElement:
                return text;
            default:
                throwMalformed();
            }
        }
    }

    void checkValue(int depth) {
        if (depth > maximumDepth || ++values_ > maximumValues || !reader_.attributes().isEmpty()) {
            throwMalformed();
        }
        const QStringView name = reader_.qualifiedName();
        if (name == u"dict") {
            checkDictionary(depth);
        } else if (name == u"array") {
            while (nextStructural() == QXmlStreamReader::StartElement) {
                checkValue(depth + 1);
            }
        } else if (name == u"string") {
            readText(true);
        } else if (name == u"integer") {
            if (!isIntegerText(readText(false))) {
                throwMalformed();
            }
        } else if (name == u"real") {
            if (!isRealText(readText(false))) {
                throwMalformed();
            }
        } else if (name == u"date") {
            if (!isDateText(readText(false))) {
                throwMalformed();
            }
        } else if (name == u"data") {
            if (!isBase64Text(readText(false))) {
                throwMalformed();
            }
        } else if (name == u"true" || name == u"false") {
            if (!readText(false).isEmpty()) {
                throwMalformed();
            }
        } else {
            throwMalformed();
        }
    }

    void checkDictionary(int depth) {
        QSet<QString> keys;
        while (nextStructural() == QXmlStreamReader::StartElement) {
            if (reader_.qualifiedName() != u"key" || !reader_.attributes().isEmpty()) {
                throwMalformed();
            }
            const QString key = readText(true);
            if (keys.contains(key)) {
                throwMalformed();
            }
            keys.insert(key);
            if (nextStructural() != QXmlStreamReader::StartElement ||
                reader_.qualifiedName() == u"key") {
                throwMalformed();
            }
            checkValue(depth + 1);
        }
    }

    QXmlStreamReader reader_;
    qsizetype values_ = 0;
};

// Checks a binary property list ("bplist00") object by object from its top object, for what
// libplist does not: a gap before the trailer, integers beyond 64 bits, dates libplist cannot
// hold, strings that are not clean ASCII or UTF-16, non-string keys, object kinds that have no
// place in a property list, and nesting or shared-object expansion beyond the limits.
class BinaryPropertyListChecker {
public:
    explicit BinaryPropertyListChecker(QByteArrayView bytes) : bytes_(bytes) {}

    void check() {
        constexpr quint64 headerSize = 8;
        constexpr quint64 trailerSize = 32;
        const auto size = static_cast<quint64>(bytes_.size());
        if (size < headerSize + trailerSize) {
            throwMalformed();
        }
        const quint64 trailer = size - trailerSize;
        offsetSize_ = byteAt(trailer + 6);
        referenceSize_ = byteAt(trailer + 7);
        objectCount_ = bigEndian(trailer + 8, 8);
        const quint64 topObject = bigEndian(trailer + 16, 8);
        offsetTable_ = bigEndian(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || referenceSize_ < 1 || referenceSize_ > 8 ||
            objectCount_ == 0 || topObject >= objectCount_ || offsetTable_ < headerSize ||
            offsetTable_ > trailer) {
            throwMalformed();
        }
        // The offset table must end where the trailer begins: nothing hidden in between.
        const quint64 tableSize = trailer - offsetTable_;
        if (tableSize % offsetSize_ != 0 || tableSize / offsetSize_ != objectCount_) {
            throwMalformed();
        }
        checkObject(topObject, 0);
    }

private:
    quint8 byteAt(quint64 offset) const {
        return static_cast<quint8>(bytes_[static_cast<qsizetype>(offset)]);
    }

    quint64 bigEndian(quint64 offset, quint64 size) const {
        quint64 value = 0;
        for (quint64 i = 0; i < size; ++i) {
            value = (value << 8) | byteAt(offset + i);
        }
        return value;
    }

    // Objects lie between the header and the offset table.
    void requireObjectBytes(quint64 start, quint64 count) const {
        if (start > offsetTable_ || count > offsetTable_ - start) {
            throwMalformed();
        }
    }

    quint64 objectOffset(quint64 index) const {
        if (index >= objectCount_) {
            throwMalformed();
        }
        const quint64 offset = bigEndian(offsetTable_ + index * offsetSize_, offsetSize_);
        requireObjectBytes(offset, 1);
        return offset;
    }

    quint8 markerOf(quint64 index) const { return byteAt(objectOffset(index)); }

    // The element or byte count of an object and where its contents start: the low four bits
    // of the marker, or an integer object after it when they are all set.
    std::pair<quint64, quint64> countAndStart(quint64 offset) const {
        const quint8 low = byteAt(offset) & 0x0F;
        if (low != 0x0F) {
            return {low, offset + 1};
        }
        requireObjectBytes(offset + 1, 1);
        const quint8 marker = byteAt(offset + 1);
        if ((marker >> 4) != 0x1 || (marker & 0x0F) > 3) {
            throwMalformed();
        }
        const quint64 size = quint64{1} << (marker & 0x0F);
        requireObjectBytes(offset + 2, size);
        return {bigEndian(offset + 2, size), offset + 2 + size};
    }

    void checkReferences(quint64 start, quint64 count, bool keys, int depth) {
        for (quint64 i = 0; i < count; ++i) {
            const quint64 reference = bigEndian(start + i * referenceSize_, referenceSize_);
            const int kind = markerOf(reference) >> 4;
            if (keys && kind != 0x5 && kind != 0x6) {
                throwMalformed();
            }
            checkObject(reference, depth);
        }
    }

    void checkObject(quint64 index, int depth) {
        if (depth > maximumDepth || ++values_ > maximumValues) {
            throwMalformed();
        }
        const quint64 offset = objectOffset(index);
        const quint8 marker = byteAt(offset);
        const quint8 low = marker & 0x0F;
        switch (marker >> 4) {
        case 0x0: // only false and true; null and fill have no place in a property list
            if (marker != 0x08 && marker != 0x09) {
                throwMalformed();
            }
            return;
        case 0x1: {
            // 1, 2 and 4 bytes are unsigned, 8 bytes signed, 16 bytes a signed 128-bit value
            // whose upper half libplist drops: it must be the sign extension of the lower.
            if (low > 4) {
                throwMalformed();
            }
            requireObjectBytes(offset + 1, quint64{1} << low);
            if (low == 4) {
                const quint64 high = bigEndian(offset + 1, 8);
                const quint64 lowHalf = bigEndian(offset + 9, 8);
                const bool negative = (lowHalf >> 63) != 0;
                if (high != (negative ? ~quint64{0} : 0)) {
                    throwMalformed();
                }
            }
            return;
        }
        case 0x2:
            if (low != 2 && low != 3) {
                throwMalformed();
            }
            requireObjectBytes(offset + 1, quint64{1} << low);
            return;
        case 0x3: {
            if (marker != 0x33) {
                throwMalformed();
            }
            requireObjectBytes(offset + 1, 8);
            const double seconds = std::bit_cast<double>(bigEndian(offset + 1, 8));
            if (!std::isfinite(seconds) ||
                std::floor(seconds) < std::numeric_limits<std::int32_t>::min() ||
                std::floor(seconds) > std::numeric_limits<std::int32_t>::max()) {
                throwMalformed();
            }
            return;
        }
        case 0x4: {
            const auto [count, start] = countAndStart(offset);
            requireObjectBytes(start, count);
            return;
        }
        case 0x5: {
            const auto [count, start] = countAndStart(offset);
            requireObjectBytes(start, count);
            for (quint64 i = 0; i < count; ++i) {
                const quint8 byte = byteAt(start + i);
                if (byte == 0 || byte > 0x7F) {
                    throwMalformed();
                }
            }
            return;
        }
        case 0x6: {
            const auto [count, start] = countAndStart(offset);
            if (count > offsetTable_ / 2) {
                throwMalformed();
            }
            requireObjectBytes(start, count * 2);
            checkUTF16(start, count);
            return;
        }
        case 0xA: {
            const auto [count, start] = countAndStart(offset);
            if (count > offsetTable_ / referenceSize_) {
                throwMalformed();
            }
            requireObjectBytes(start, count * referenceSize_);
            checkReferences(start, count, false, depth + 1);
            return;
        }
        case 0xD: {
            const auto [count, start] = countAndStart(offset);
            if (count > offsetTable_ / (2 * referenceSize_)) {
                throwMalformed();
            }
            requireObjectBytes(start, count * 2 * referenceSize_);
            checkReferences(start, count, true, depth + 1);
            checkReferences(start + count * referenceSize_, count, false, depth + 1);
            return;
        }
        default: // UIDs, sets and unassigned markers
            throwMalformed();
        }
    }

    // Big-endian UTF-16 with every surrogate paired and no NUL.
    void checkUTF16(quint64 start, quint64 count) const {
        for (quint64 i = 0; i < count; ++i) {
            const auto unit = static_cast<char16_t>(bigEndian(start + 2 * i, 2));
            if (unit == 0 || QChar::isLowSurrogate(unit)) {
                throwMalformed();
            }
            if (QChar::isHighSurrogate(unit)) {
                if (i + 1 == count || !QChar::isLowSurrogate(
                                          static_cast<char16_t>(bigEndian(start + 2 * i + 2, 2)))) {
                    throwMalformed();
                }
                ++i;
            }
        }
    }

    QByteArrayView bytes_;
    quint64 offsetSize_ = 0;
    quint64 referenceSize_ = 0;
    quint64 objectCount_ = 0;
    quint64 offsetTable_ = 0;
    qsizetype values_ = 0;
};

// libplist reads XML reals with strtod, which follows the locale that QCoreApplication takes
// from the environment: under a German one "1.5" would read as 1. The parse runs in the C
// locale, on its own thread only.
class CNumericLocaleScope {
public:
    CNumericLocaleScope() : previous_(::uselocale(cNumericLocale())) {}
    ~CNumericLocaleScope() { ::uselocale(previous_); }
    CNumericLocaleScope(const CNumericLocaleScope&) = delete;
    CNumericLocaleScope& operator=(const CNumericLocaleScope&) = delete;

private:
    static locale_t cNumericLocale() {
        static const locale_t locale = ::newlocale(LC_NUMERIC_MASK, "C", locale_t{});
        if (locale == locale_t{}) {
            throw std::bad_alloc();
        }
        return locale;
    }

    locale_t previous_;
};

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPointer = std::unique_ptr<void, PlistFree>;

struct CFree {
    void operator()(void* pointer) const { std::free(pointer); }
};

// Converts a checked libplist tree. Integers come back from libplist as unsigned 64-bit
// values; the checks above guarantee that they are the two's complement of the signed value.
PropertyListValue convert(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return PropertyListValue(value != 0);
    }
    case PLIST_UINT: {
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return PropertyListValue(static_cast<std::int64_t>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return PropertyListValue(value);
    }
    case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return PropertyListValue(QString::fromUtf8(text, static_cast<qsizetype>(length)));
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* data = plist_get_data_ptr(node, &length);
        return PropertyListValue(QByteArray(data, static_cast<qsizetype>(length)));
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0;
        std::int32_t microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        const qint64 milliseconds =
            (referenceDateSinceEpoch + seconds) * 1000 + microseconds / 1000;
        return PropertyListValue(QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC));
    }
    case PLIST_ARRAY: {
        PropertyListArray array;
        const std::uint32_t size = plist_array_get_size(node);
        array.reserve(size);
        for (std::uint32_t i = 0; i < size; ++i) {
            array.push_back(convert(plist_array_get_item(node, i)));
        }
        return PropertyListValue(std::move(array));
    }
    case PLIST_DICT: {
        PropertyListDictionary dictionary;
        std::unique_ptr<void, CFree> iterator;
        {
            plist_dict_iter raw = nullptr;
            plist_dict_new_iter(node, &raw);
            iterator.reset(raw);
        }
        for (;;) {
            char* rawKey = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iterator.get(), &rawKey, &value);
            const std::unique_ptr<char, CFree> key(rawKey);
            if (value == nullptr) {
                break;
            }
            // libplist merges a repeated XML key but keeps both entries of a binary one.
            if (!dictionary.emplace(QString::fromUtf8(key.get()), convert(value)).second) {
                throwMalformed();
            }
        }
        return PropertyListValue(std::move(dictionary));
    }
    default:
        throwMalformed();
    }
}

} // namespace

PropertyListValue parsePropertyList(QByteArrayView bytes) {
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw PropertyListError(PropertyListErrorCode::tooLarge);
    }
    const auto length = static_cast<std::uint32_t>(bytes.size());
    plist_t root = nullptr;
    if (plist_is_binary(bytes.data(), length)) {
        BinaryPropertyListChecker(bytes).check();
        plist_from_bin(bytes.data(), length, &root);
    } else {
        if (!utf8::isValid(bytes)) {
            throwMalformed();
        }
        XMLPropertyListChecker(bytes).check();
        const CNumericLocaleScope numbersInTheCLocale;
        plist_from_xml(bytes.data(), length, &root);
    }
    const PlistPointer owner(root);
    if (root == nullptr) {
        throwMalformed();
    }
    return convert(root);
}

BundleInfo readBundleInfo(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        throw PropertyListError(PropertyListErrorCode::fileSystem);
    }
    std::optional<QByteArray> contents;
    try {
        contents = files::readAtMost(descriptor, maximumBundleInfoSize);
    } catch (const std::system_error&) {
        throw PropertyListError(PropertyListErrorCode::fileSystem);
    }
    if (!contents) {
        throw PropertyListError(PropertyListErrorCode::tooLarge);
    }
    PropertyListValue value = parsePropertyList(*contents);
    const PropertyListDictionary* dictionary = value.dictionary();
    if (dictionary == nullptr) {
        throwMalformed();
    }
    return *dictionary;
}

BundleInfo loadBundleInfo(const QString& path) {
    const QByteArray encodedPath = QFile::encodeName(path);
    const int descriptor = ::open(encodedPath.constData(), O_RDONLY | O_CLOEXEC);
    const int openError = errno;
    const UniqueFd file(descriptor);
    if (!file) {
        if (openError == ENOENT) {
            return {};
        }
        throw PropertyListError(PropertyListErrorCode::fileSystem);
    }
    return readBundleInfo(file.get());
}

} // namespace varnel
