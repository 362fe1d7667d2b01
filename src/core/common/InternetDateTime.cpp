/*
 * Parses fixed-width RFC 3339 timestamps by position. Separators sit at fixed indexes and six
 * digit fields are read, then a Z or a signed offset, and the UTC instant comes from subtracting
 * that offset.
 */
#include "common/InternetDateTime.h"

#include <QDate>
#include <QTime>

namespace varnel::InternetDateTime {

namespace {

// The decimal value of `length` ASCII digits at `position`, or -1.
int digits(QStringView text, qsizetype position, qsizetype length) {
    int value = 0;
    for (QChar c : text.mid(position, length)) {
        if (c < u'0' || c > u'9') {
            return -1;
        }
        // Each call reads at most four digits, so the value stays within 0..9999.
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

} // namespace

std::optional<QDateTime> parse(QStringView text) {
    // "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+HH:MM" / "-HH:MM".
    constexpr qsizetype zoneStart = 19;
    // Only 20 characters (ending in Z) or 25 (ending in ±HH:MM) pass, so every fixed index read
    // below exists.
    if (text.size() != zoneStart + 1 && text.size() != zoneStart + 6) {
        return std::nullopt;
    }
    if (text[4] != u'-' || text[7] != u'-' || text[10] != u'T' || text[13] != u':' ||
        text[16] != u':') {
        return std::nullopt;
    }
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
        return std::nullopt;
    }
    // QDate and QTime refuse fields such as month 13, 30 February, hour 24 or second 60, so these
    // never become an instant.
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }

    int offsetSeconds = 0;
    const QChar zone = text[zoneStart];
    if (text.size() == zoneStart + 1) {
        if (zone != u'Z') {
            return std::nullopt;
        }
    } else {
        if ((zone != u'+' && zone != u'-') || text[zoneStart + 3] != u':') {
            return std::nullopt;
        }
        const int offsetHours = digits(text, zoneStart + 1, 2);
        const int offsetMinutes = digits(text, zoneStart + 4, 2);
        if (offsetHours < 0 || offsetHours > 23 || offsetMinutes < 0 || offsetMinutes > 59) {
            return std::nullopt;
        }
        offsetSeconds = (offsetHours * 60 + offsetMinutes) * 60 * (zone == u'-' ? -1 : 1);
    }
    // For example, "+02:00" gives 7200 seconds, and subtracting them turns 14:30:00 into 12:30:00
    // UTC.
    return QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
}

} // namespace varnel::InternetDateTime
