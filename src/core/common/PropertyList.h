#pragma once

#include "common/Errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <map>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace varnel {

class PropertyListValue;
using PropertyListArray = std::vector<PropertyListValue>;
using PropertyListDictionary = std::map<QString, PropertyListValue>;

namespace detail {
template <typename T, typename Storage>
concept PropertyListStorageArgument =
    !std::is_same_v<std::remove_cvref_t<T>, PropertyListValue> &&
    !std::is_same_v<std::remove_cvref_t<T>, Storage> && std::is_constructible_v<Storage, T&&>;
} // namespace detail

// The application's own property list: the table every fromBundleInfo/fromRuntime factory takes.
using BundleInfo = PropertyListDictionary;

enum class PropertyListErrorCode { malformed, tooLarge, fileSystem };
using PropertyListError = ComponentError<PropertyListErrorCode>;

// One property-list value. The types stay apart: a Boolean is never an integer, an integer
// never a real, a text never data.
class PropertyListValue {
public:
    using Storage = std::variant<bool, std::int64_t, double, QString, QByteArray, QDateTime,
                                 PropertyListArray, PropertyListDictionary>;

    PropertyListValue(Storage storage = false) : storage_(std::move(storage)) {}

    // Any value one of the types takes without narrowing: PropertyListValue(true),
    // PropertyListValue(std::int64_t{3}), PropertyListValue(QStringLiteral("text")), and so
    // table literals such as BundleInfo{{key, true}} read as written.
    template <detail::PropertyListStorageArgument<Storage> T>
    PropertyListValue(T&& value) : storage_(std::forward<T>(value)) {}

    const bool* boolean() const { return std::get_if<bool>(&storage_); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&storage_); }
    const double* real() const { return std::get_if<double>(&storage_); }
    const QString* string() const { return std::get_if<QString>(&storage_); }
    const QByteArray* data() const { return std::get_if<QByteArray>(&storage_); }
    const QDateTime* date() const { return std::get_if<QDateTime>(&storage_); }
    const PropertyListArray* array() const { return std::get_if<PropertyListArray>(&storage_); }
    const PropertyListDictionary* dictionary() const {
        return std::get_if<PropertyListDictionary>(&storage_);
    }

    friend bool operator==(const PropertyListValue&, const PropertyListValue&) = default;

private:
    Storage storage_;
};

// The value under `key`, or nullptr when the dictionary has none.
inline const PropertyListValue* dictionaryValue(const PropertyListDictionary& dictionary,
                                                const QString& key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : &found->second;
}

// Parses an XML or binary property list and throws PropertyListError::malformed for anything
// libplist refuses and for what it would let through: bytes after the document, a repeated
// dictionary key, an integer that is not plain decimal text (a leading zero included) or lies
// outside the signed 64-bit range, a real, date or data value whose text is not exact, text around
// or inside a value where none belongs, and for binary documents a gap before the trailer, a string
// that is not clean ASCII or UTF-16, a key that is no string, a UID, null or set object. XML must
// be UTF-8 of characters XML 1.0 allows, without entity declarations or processing instructions;
// before the root only the XML declaration, comments, white space and one document type
// declaration <!DOCTYPE plist PUBLIC "..." "..."> without internal subset. XML line ends (CR LF,
// a lone CR) read as LF, and character references are resolved in every value. At most 128 levels
// of nesting and 100,000 values (shared binary objects counted each time they are used). XML dates
// are whole seconds ("2024-05-01T12:00:00Z"); every date lies between 1932-12-13T20:45:52Z and
// 2069-01-19T03:14:07Z, since libplist keeps them as signed 32-bit seconds from 2001-01-01; binary
// dates keep their fraction to the millisecond.
PropertyListValue parsePropertyList(QByteArrayView bytes);

// The most a bundle's property list file may hold.
inline constexpr qsizetype maximumBundleInfoSize = 1024 * 1024;

// Reads the application's property list. A missing file gives an empty table; a file that
// exists but cannot be read (PropertyListError::fileSystem), is larger than
// maximumBundleInfoSize (tooLarge), does not parse, or whose top level is no dictionary
// (malformed) throws.
BundleInfo loadBundleInfo(const QString& path);

// Reads a bundle's property list from an open file, as loadBundleInfo does once the file is
// open: anything but a regular file, or a failed read, is fileSystem.
BundleInfo readBundleInfo(int descriptor);

} // namespace varnel
