/*
 * Turns bytes into nlohmann values. read parses without exceptions and reports failure as nothing.
 * readStrict runs the strict validator first, so its errors come before any parse error.
 */
#include "common/JSONDocument.h"

#include "common/StrictJSON.h"

#include <nlohmann/json.hpp>

namespace varnel::JSONDocument {

std::optional<nlohmann::json> read(QByteArrayView bytes) {
    if (bytes.contains('\0')) {
        return std::nullopt;
    }
    // With allow_exceptions false, a parse error gives a discarded value instead of a throw.
    nlohmann::json value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

nlohmann::json readStrict(QByteArrayView bytes) {
    StrictJSONValidator::validate(bytes);
    std::optional<nlohmann::json> value = read(bytes);
    if (!value) {
        throw StrictJSONError(StrictJSONErrorCode::malformed);
    }
    return std::move(*value);
}

} // namespace varnel::JSONDocument
