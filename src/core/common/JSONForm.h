#pragma once

#include "common/Date.h"
#include "common/Errors.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>

// The JSON form of the system's own small records (plans, statuses, receipts, state files): how
// their members are written, and how they are read back with the checks a typed decoder makes.
// Reading throws JSONFormError naming the member; run StrictJSONValidator on outside bytes first.
namespace varnel {

enum class JSONFormErrorCode {
    keyNotFound,   // a required member is missing
    typeMismatch,  // a member, or the record itself, has another JSON type
    dataCorrupted, // the type is right but the value is not one the record allows
};
// The payload names the member ("" for the record itself).
using JSONFormError = ComponentError<JSONFormErrorCode, QString>;

namespace JSONForm {

// Parses bytes that passed StrictJSONValidator. A number beyond the range of a double passes that
// check but not the parser: it reads as dataCorrupted of the record.
nlohmann::json parse(QByteArrayView bytes);

nlohmann::json text(const QString& value);
nlohmann::json textList(const QStringList& values);
nlohmann::json textMap(const std::map<QString, QString>& values);
// Seconds since 2001-01-01 00:00 UTC, the home platform's default date form: an integer when
// the date falls on a whole second (within the 64-bit integers), else the double nearest it.
nlohmann::json date(Date value);

// The record must be an object (typeMismatch with an empty name otherwise).
void requireObject(const nlohmann::json& record);

QString readText(const nlohmann::json& record, const char* key);
// Missing and null both read as absent.
std::optional<QString> readOptionalText(const nlohmann::json& record, const char* key);
bool readBoolean(const nlohmann::json& record, const char* key);
QStringList readTextList(const nlohmann::json& record, const char* key);
std::optional<QStringList> readOptionalTextList(const nlohmann::json& record, const char* key);
std::map<QString, QString> readTextMap(const nlohmann::json& record, const char* key);
// Any JSON number of seconds since 2001-01-01, however far from it, as the date nearest it to
// the microsecond (Date::fromSecondsSinceReferenceDate); dataCorrupted when not finite.
Date readDate(const nlohmann::json& record, const char* key);

// An enumeration by its exact string value, through the enumeration's own reading; any other
// text is dataCorrupted.
template <typename Enum>
Enum readEnumeration(const nlohmann::json& record, const char* key,
                     std::optional<Enum> (*fromString)(QStringView)) {
    if (const std::optional<Enum> value = fromString(readText(record, key))) {
        return *value;
    }
    throw JSONFormError(JSONFormErrorCode::dataCorrupted, QString::fromUtf8(key));
}

// A member of any type, for nested records; keyNotFound when missing.
const nlohmann::json& readMember(const nlohmann::json& record, const char* key);
// A member of any type, or nullptr when it is missing or null.
const nlohmann::json* readOptionalMember(const nlohmann::json& record, const char* key);

} // namespace JSONForm

} // namespace varnel
