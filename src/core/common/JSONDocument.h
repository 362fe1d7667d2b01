#pragma once

#include <QByteArrayView>

#include <nlohmann/json_fwd.hpp>

#include <optional>

// The one way a JSON body becomes an nlohmann value.
namespace varnel::JSONDocument {

// The value of `bytes` when all of them are one JSON text; nothing otherwise. nlohmann's lexer
// takes a NUL byte for the end of its input, so "{}" followed by a NUL and anything at all would
// read as {}. No JSON text holds a NUL byte (inside a string it must be escaped), so a body with
// one is refused: what nlohmann reads is then every byte of the body.
std::optional<nlohmann::json> read(QByteArrayView bytes);

// The strict check (StrictJSONValidator::validate), then read(). Throws StrictJSONError:
// malformed also for text that passes the check but is no JSON, such as the number "1-2".
nlohmann::json readStrict(QByteArrayView bytes);

} // namespace varnel::JSONDocument
