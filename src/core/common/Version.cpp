/*
 * Reads dotted version text as exactly count non-negative 64-bit numbers and compares two such
 * texts number by number; text that does not parse gives nullopt instead of an order.
 */
#include "common/Version.h"

#include <QStringTokenizer>

#include <limits>

namespace varnel::Version {

namespace {

constexpr qsizetype maximumLength = 64;

std::optional<std::int64_t> parseRun(QStringView run) {
    if (run.isEmpty()) {
        return std::nullopt;
    }
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (QChar c : run) {
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        const int digit = c.unicode() - u'0';
        // Overflow is tested before multiplying: at value 922337203685477580 a digit of 7 still
        // fits and gives the int64 maximum, while 8 gives nullopt.
        if (value > (limit - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

std::optional<std::vector<std::int64_t>> parse(QStringView text, qsizetype count) {
    // Every accepted character is ASCII, so UTF-16 units and UTF-8 bytes count alike; a text
    // with a non-ASCII character fails the digit test below.
    if (text.size() > maximumLength) {
        return std::nullopt;
    }
    std::vector<std::int64_t> values;
    values.reserve(static_cast<std::size_t>(count));
    // Empty parts are kept, so "1..2" or an empty text produces an empty run that parseRun
    // refuses.
    for (QStringView run : text.tokenize(u'.')) {
        if (static_cast<qsizetype>(values.size()) == count) {
            return std::nullopt;
        }
        const auto value = parseRun(run);
        if (!value) {
            return std::nullopt;
        }
        values.push_back(*value);
    }
    if (static_cast<qsizetype>(values.size()) != count) {
        return std::nullopt;
    }
    return values;
}

std::optional<int> compare(QStringView a, QStringView b, qsizetype count) {
    const auto left = parse(a, count);
    const auto right = parse(b, count);
    if (!left || !right) {
        return std::nullopt;
    }
    // Both vectors hold count values, so the first differing number decides: "1.10.0" is above
    // "1.9.0".
    for (std::size_t i = 0; i < left->size(); ++i) {
        if ((*left)[i] != (*right)[i]) {
            return (*left)[i] < (*right)[i] ? -1 : 1;
        }
    }
    return 0;
}

} // namespace varnel::Version
