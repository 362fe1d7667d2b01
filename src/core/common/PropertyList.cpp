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
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// The value of plain decimal text, an optional minus sign and digits without a leading zero,
// within the signed 64-bit range; nothing for other text. libplist reads a leading zero as the
// start of an octal number.
std::optional<std::int64_t> integerFromText(QStringView text) {
    const QStringView digits = text.startsWith(u'-') ? text.sliced(1) : text;
    if (text.isEmpty() || text.front() == u'+' || (digits.size() > 1 && digits.front() == u'0')) {
        return std::nullopt;
    }
    const QByteArray latin = text.toLatin1();
    std::int64_t value = 0;
    const char* end = latin.constData() + latin.size();
    const auto [stop, error] = std::from_chars(latin.constData(), end, value);
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

// The value of a decimal number, or of one of the infinity and not-a-number spellings, with an
// optional sign and nothing around it; nothing for other text.
std::optional<double> realFromText(QStringView text) {
    const QByteArray latin = text.toLatin1();
    QByteArrayView number = latin;
    if (number.startsWith('+')) {
        number = number.sliced(1);
        if (number.startsWith('-')) {
            return std::nullopt;
        }
    }
    double value = 0;
    const char* end = number.data() + number.size();
    const auto [stop, error] = std::from_chars(number.data(), end, value);
    if (number.isEmpty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

// The instant of "YYYY-MM-DDTHH:MM:SSZ" text in the range libplist can hold; nothing for other
// text.
std::optional<QDateTime> dateFromText(QStringView text) {
    static constexpr QStringView pattern = u"dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != pattern.size()) {
        return std::nullopt;
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (pattern[i] == u'd' ? !ascii::isDigit(text[i]) : text[i] != pattern[i]) {
            return std::nullopt;
        }
    }
    // Written back, the instant must give the same text: Qt reads "T24:00:00" as the next
    // midnight, libplist as the midnight that starts the same day.
    const QDateTime date = QDateTime::fromString(text.toString(), Qt::ISODate);
    if (!date.isValid() || date.toString(Qt::ISODate) != text) {
        return std::nullopt;
    }
    const qint64 seconds = date.toSecsSinceEpoch() - referenceDateSinceEpoch;
    if (seconds < std::numeric_limits<std::int32_t>::min() ||
        seconds > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return date;
}

// The bytes of padded standard base64 in groups of four, with XML white space allowed between
// characters; nothing for other text.
std::optional<QByteArray> dataFromText(QStringView text) {
    QByteArray base64;
    qsizetype padding = 0;
    for (QChar c : text) {
        if (isXMLSpace(c)) {
            continue;
        }
        const bool alphabet = ascii::isLetterOrDigit(c) || c == u'+' || c == u'/';
        if (c == u'=') {
            ++padding;
        } else if (!alphabet || padding > 0) {
            return std::nullopt;
        }
        base64 += static_cast<char>(c.unicode());
    }
    if (base64.size() % 4 != 0 || padding > 2) {
        return std::nullopt;
    }
    return QByteArray::fromBase64(base64);
}

// The integers, reals, dates and data a check read, in the order in which libplist builds its
// tree. The conversion takes these from the check rather than from libplist, which reads the text
// of XML integers, reals, dates and data without resolving character references ("&#49;2" would
// be 0 where the check saw 12) and hands dates out as whole seconds and an unsigned fraction.
using CheckedValues = std::vector<PropertyListValue>;

// Whether UTF-8 text holds only characters XML 1.0 allows: of the C0 controls only tab, line
// feed and carriage return, and neither U+FFFE nor U+FFFF. Qt's reader lets some through (a NUL
// right after "]"), and libplist cuts text at a NUL.
bool hasOnlyXMLCharacters(QByteArrayView text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            return false;
        }
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        const QByteArrayView rest = text.sliced(i);
        if (rest.startsWith("\xEF\xBF\xBE") || rest.startsWith("\xEF\xBF\xBF")) {
            return false;
        }
    }
    return true;
}

// The document with every CR LF and every lone CR made LF, as an XML reader reads it before
// anything else; libplist would pass them into text. A CR written as "&#13;" stays.
QByteArray withXMLLineEnds(QByteArrayView bytes) {
    QByteArray document;
    document.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r') {
            document += bytes[i];
        } else if (i + 1 == bytes.size() || bytes[i + 1] != '\n') {
            document += '\n';
        }
    }
    return document;
}

// Walks an XML property list with QXmlStreamReader and refuses everything that libplist would
// read leniently or wrongly. Of the values it keeps only those libplist reads wrongly (see
// CheckedValues); libplist reads the rest once the document passed.
class XMLPropertyListChecker {
public:
    explicit XMLPropertyListChecker(const QByteArray& document) : reader_(document) {}

    // The integers, reals, dates and data of the document in document order.
    CheckedValues check() {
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
        return std::move(values_);
    }

private:
    // The XML declaration, comments, white space and at most one plain document type
    // declaration, <!DOCTYPE plist PUBLIC "..." "...">. libplist ends a declaration that has an
    // internal subset at the first "]>", even inside a comment there, and would read on from
    // that point as a document of its own: no "[" and no ">" but the last may appear in it.
    void readProlog() {
        bool documentType = false;
        for (;;) {
            switch (reader_.readNext()) {
            case QXmlStreamReader::StartDocument: {
                const QStringView encoding = reader_.documentEncoding();
                if (!encoding.isEmpty() && encoding.compare(u"UTF-8", Qt::CaseInsensitive) != 0) {
                    throwMalformed();
                }
                break;
            }
            case QXmlStreamReader::DTD: {
                const QStringView text = reader_.text();
                if (documentType || reader_.dtdName() != u"plist" ||
                    reader_.dtdPublicId().isEmpty() || reader_.dtdSystemId().isEmpty() ||
                    text.contains(u'[') || text.indexOf(u'>') != text.size() - 1) {
                    throwMalformed();
                }
                documentType = true;
                break;
            }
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
        if (depth > maximumDepth || ++count_ > maximumValues || !reader_.attributes().isEmpty()) {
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
            keep(integerFromText(readText(false)));
        } else if (name == u"real") {
            keep(realFromText(readText(false)));
        } else if (name == u"date") {
            keep(dateFromText(readText(false)));
        } else if (name == u"data") {
            keep(dataFromText(readText(false)));
        } else if (name == u"true" || name == u"false") {
            if (!readText(false).isEmpty()) {
                throwMalformed();
            }
        } else {
            throwMalformed();
        }
    }

    template <typename T> void keep(std::optional<T> value) {
        if (!value) {
            throwMalformed();
        }
        values_.push_back(std::move(*value));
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
    qsizetype count_ = 0;
    CheckedValues values_;
};

// Checks a binary property list ("bplist00") object by object from its top object, for what
// libplist does not: a gap before the trailer, integers beyond 64 bits, dates libplist cannot
// hold, strings that are not clean ASCII or UTF-16, non-string keys, object kinds that have no
// place in a property list, and nesting or shared-object expansion beyond the limits.
class BinaryPropertyListChecker {
public:
    explicit BinaryPropertyListChecker(QByteArrayView bytes) : bytes_(bytes) {}

    // The integers, reals, dates and data of the document in the order in which libplist builds
    // its tree: depth first, each dictionary entry key before value, a shared object at each use.
    CheckedValues check() {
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
        return std::move(values_);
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

    void checkReference(quint64 at, bool key, int depth) {
        const quint64 reference = bigEndian(at, referenceSize_);
        const int kind = markerOf(reference) >> 4;
        if (key && kind != 0x5 && kind != 0x6) {
            throwMalformed();
        }
        checkObject(reference, depth);
    }

    void checkObject(quint64 index, int depth) {
        if (depth > maximumDepth || ++count_ > maximumValues) {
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
            if (low < 4) {
                values_.push_back(
                    static_cast<std::int64_t>(bigEndian(offset + 1, quint64{1} << low)));
                return;
            }
            const quint64 high = bigEndian(offset + 1, 8);
            const quint64 lowHalf = bigEndian(offset + 9, 8);
            const bool negative = (lowHalf >> 63) != 0;
            if (high != (negative ? ~quint64{0} : 0)) {
                throwMalformed();
            }
            values_.push_back(static_cast<std::int64_t>(lowHalf));
            return;
        }
        case 0x2:
            if (low != 2 && low != 3) {
                throwMalformed();
            }
            requireObjectBytes(offset + 1, quint64{1} << low);
            values_.push_back(low == 2 ? double{std::bit_cast<float>(
                                             static_cast<quint32>(bigEndian(offset + 1, 4)))}
                                       : std::bit_cast<double>(bigEndian(offset + 1, 8)));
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
            // To the nearest millisecond, from the double itself: libplist hands dates out as
            // whole seconds toward zero and an unsigned fraction, so -0.5 s would read as +0.5 s.
            values_.push_back(QDateTime::fromMSecsSinceEpoch(
                referenceDateSinceEpoch * 1000 + std::llround(seconds * 1000), Qt::UTC));
            return;
        }
        case 0x4: {
            const auto [count, start] = countAndStart(offset);
            requireObjectBytes(start, count);
            values_.push_back(
                bytes_.sliced(static_cast<qsizetype>(start), static_cast<qsizetype>(count))
                    .toByteArray());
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
            for (quint64 i = 0; i < count; ++i) {
                checkReference(start + i * referenceSize_, false, depth + 1);
            }
            return;
        }
        case 0xD: {
            const auto [count, start] = countAndStart(offset);
            if (count > offsetTable_ / (2 * referenceSize_)) {
                throwMalformed();
            }
            requireObjectBytes(start, count * 2 * referenceSize_);
            for (quint64 i = 0; i < count; ++i) {
                checkReference(start + i * referenceSize_, true, depth + 1);
                checkReference(start + (count + i) * referenceSize_, false, depth + 1);
            }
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
    qsizetype count_ = 0;
    CheckedValues values_;
};

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPointer = std::unique_ptr<void, PlistFree>;

struct CFree {
    void operator()(void* pointer) const { std::free(pointer); }
};

// Converts a checked libplist tree: its shape, Booleans, strings and keys from libplist, every
// other value from the check. Strings and keys are decoded as they stand: QString::fromUtf8
// would drop a leading U+FEFF as a byte order mark.
class CheckedTreeConverter {
public:
    explicit CheckedTreeConverter(CheckedValues values) : values_(std::move(values)) {}

    PropertyListValue convert(plist_t root) {
        PropertyListValue value = convert(root, 0);
        if (next_ != values_.size()) {
            throwMalformed();
        }
        return value;
    }

private:
    // Recursion stays within the checked depth even if a check were one day bypassed.
    PropertyListValue convert(plist_t node, int depth) {
        if (depth > maximumDepth) {
            throwMalformed();
        }
        switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return PropertyListValue(value != 0);
        }
        case PLIST_UINT:
            return checked([](const PropertyListValue& value) { return value.integer(); });
        case PLIST_REAL:
            return checked([](const PropertyListValue& value) { return value.real(); });
        case PLIST_DATE:
            return checked([](const PropertyListValue& value) { return value.date(); });
        case PLIST_DATA:
            return checked([](const PropertyListValue& value) { return value.data(); });
        case PLIST_STRING: {
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return PropertyListValue(
                utf8::decodeReplacingInvalid(QByteArrayView(text, static_cast<qsizetype>(length))));
        }
        case PLIST_ARRAY: {
            PropertyListArray array;
            const std::uint32_t size = plist_array_get_size(node);
            array.reserve(size);
            for (std::uint32_t i = 0; i < size; ++i) {
                array.push_back(convert(plist_array_get_item(node, i), depth + 1));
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
                if (!dictionary
                         .emplace(utf8::decodeReplacingInvalid(key.get()),
                                  convert(value, depth + 1))
                         .second) {
                    throwMalformed();
                }
            }
            return PropertyListValue(std::move(dictionary));
        }
        default:
            throwMalformed();
        }
    }

    // The next value the check read, which must be of the type libplist built in its place.
    template <typename HasType> PropertyListValue checked(HasType hasType) {
        if (next_ == values_.size() || !hasType(values_[next_])) {
            throwMalformed();
        }
        return std::move(values_[next_++]);
    }

    CheckedValues values_;
    std::size_t next_ = 0;
};

} // namespace

PropertyListValue parsePropertyList(QByteArrayView bytes) {
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw PropertyListError(PropertyListErrorCode::tooLarge);
    }
    plist_t root = nullptr;
    CheckedValues values;
    if (plist_is_binary(bytes.data(), static_cast<std::uint32_t>(bytes.size()))) {
        values = BinaryPropertyListChecker(bytes).check();
        plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    } else {
        if (!utf8::isValid(bytes) || !hasOnlyXMLCharacters(bytes)) {
            throwMalformed();
        }
        const QByteArray document = withXMLLineEnds(bytes);
        values = XMLPropertyListChecker(document).check();
        plist_from_xml(document.constData(), static_cast<std::uint32_t>(document.size()), &root);
    }
    const PlistPointer owner(root);
    if (root == nullptr) {
        throwMalformed();
    }
    return CheckedTreeConverter(std::move(values)).convert(root);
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
