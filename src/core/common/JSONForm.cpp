/*
 * Writes records as JSON values and reads them back member by member. Each reader finds its member
 * through readMember or readOptionalMember, which first require an object, then checks the JSON
 * type and converts it. Any mismatch throws JSONFormError naming the member. Text is converted
 * between QString and UTF-8 std::string both ways, and dates travel as seconds through Date.
 */
#include "common/JSONForm.h"

#include "common/JSONDocument.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace varnel::JSONForm {

namespace {

using Json = nlohmann::json;
using Code = JSONFormErrorCode;

// The key becomes the error's payload; "" stands for an error about the record itself.
[[noreturn]] void fail(Code code, const char* key) {
    throw JSONFormError(code, QString::fromUtf8(key));
}

QString toText(const Json& value, const char* key) {
    if (!value.is_string()) {
        fail(Code::typeMismatch, key);
    }
    // Passing the size keeps any embedded NUL character instead of cutting the text there.
    const auto& text = value.get_ref<const std::string&>();
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QStringList toTextList(const Json& value, const char* key) {
    if (!value.is_array()) {
        fail(Code::typeMismatch, key);
    }
    QStringList result;
    result.reserve(static_cast<qsizetype>(value.size()));
    // The first element that is not a string fails with the list's key, not with an index.
    for (const Json& element : value) {
        result.push_back(toText(element, key));
    }
    return result;
}

} // namespace

Json parse(QByteArrayView bytes) {
    std::optional<Json> document = JSONDocument::read(bytes);
    if (!document) {
        // Any refusal by JSONDocument::read, including a NUL byte, becomes dataCorrupted of the
        // record.
        fail(Code::dataCorrupted, "");
    }
    return std::move(*document);
}

Json text(const QString& value) {
    return value.toStdString();
}

Json textList(const QStringList& values) {
    Json result = Json::array();
    for (const QString& value : values) {
        result.push_back(text(value));
    }
    return result;
}

Json textMap(const std::map<QString, QString>& values) {
    Json result = Json::object();
    for (const auto& [key, value] : values) {
        result[key.toStdString()] = text(value);
    }
    return result;
}

// For example, 3.0 seconds writes the integer 3, 3.5 writes 3.5, and 1e19, being past 2^63, stays
// a double.
Json date(Date value) {
    const double seconds = value.secondsSinceReferenceDate();
    // 2^63 and beyond do not fit an integer; the double is written then.
    if (std::trunc(seconds) == seconds && std::fabs(seconds) < 0x1p63) {
        return static_cast<std::int64_t>(seconds);
    }
    return seconds;
}

void requireObject(const Json& record) {
    if (!record.is_object()) {
        fail(Code::typeMismatch, "");
    }
}

const Json& readMember(const Json& record, const char* key) {
    requireObject(record);
    const auto found = record.find(key);
    if (found == record.end()) {
        fail(Code::keyNotFound, key);
    }
    return *found;
}

const Json* readOptionalMember(const Json& record, const char* key) {
    requireObject(record);
    const auto found = record.find(key);
    // Null counts as absent here. For a required member, null is instead a typeMismatch from the
    // caller's type check, while a missing member is keyNotFound.
    return found == record.end() || found->is_null() ? nullptr : &*found;
}

QString readText(const Json& record, const char* key) {
    return toText(readMember(record, key), key);
}

std::optional<QString> readOptionalText(const Json& record, const char* key) {
    const Json* value = readOptionalMember(record, key);
    return value ? std::optional(toText(*value, key)) : std::nullopt;
}

bool readBoolean(const Json& record, const char* key) {
    const Json& value = readMember(record, key);
    if (!value.is_boolean()) {
        fail(Code::typeMismatch, key);
    }
    return value.get<bool>();
}

QStringList readTextList(const Json& record, const char* key) {
    return toTextList(readMember(record, key), key);
}

std::optional<QStringList> readOptionalTextList(const Json& record, const char* key) {
    const Json* value = readOptionalMember(record, key);
    return value ? std::optional(toTextList(*value, key)) : std::nullopt;
}

std::map<QString, QString> readTextMap(const Json& record, const char* key) {
    const Json& value = readMember(record, key);
    if (!value.is_object()) {
        fail(Code::typeMismatch, key);
    }
    std::map<QString, QString> result;
    // A parsed object already has unique keys, so emplace never drops an entry.
    for (const auto& [name, element] : value.items()) {
        result.emplace(QString::fromStdString(name), toText(element, key));
    }
    return result;
}

Date readDate(const Json& record, const char* key) {
    const Json& value = readMember(record, key);
    // is_number accepts integer and floating tokens alike, and get<double> converts either.
    if (!value.is_number()) {
        fail(Code::typeMismatch, key);
    }
    // Date decides which doubles are acceptable; a refusal is reported as dataCorrupted under this
    // member's key.
    const std::optional<Date> date = Date::fromSecondsSinceReferenceDate(value.get<double>());
    if (!date) {
        fail(Code::dataCorrupted, key);
    }
    return *date;
}

} // namespace varnel::JSONForm
