#pragma once

#include "common/Errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <map>
#include <variant>
#include <vector>

namespace varnel {

class PropertyListValue;
using PropertyListArray = std::vector<PropertyListValue>;
using PropertyListDictionary = std::map<QString, PropertyListValue>;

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
    const Storage& storage() const { return storage_; }

    friend bool operator==(const PropertyListValue&, const PropertyListValue&) = default;

private:
    Storage storage_;
};

// Parses an XML or binary property list. Throws PropertyListError::malformed for anything
// libplist refuses, for trailing bytes after the document, for a repeated dictionary key, and
// for an integer outside the signed 64-bit range.
PropertyListValue parsePropertyList(QByteArrayView bytes);

// Reads the application's property list. A missing file gives an empty table; a file that
// exists but cannot be read or parsed, or whose top level is no dictionary, throws.
BundleInfo loadBundleInfo(const QString& path);

} // namespace varnel
