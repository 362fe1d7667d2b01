#include "package/PropertyListWriter.h"

#include <QXmlStreamWriter>

namespace varnel::tools {

namespace {

// A text element with each carriage return written as a reference: an XML reader reads a raw
// one, alone or before a line feed, as a line feed, and the writer would write it raw.
void writeText(QXmlStreamWriter& writer, const QString& element, const QString& text) {
    writer.writeStartElement(element);
    qsizetype start = 0;
    for (qsizetype cr = text.indexOf(u'\r'); cr >= 0; cr = text.indexOf(u'\r', start)) {
        writer.writeCharacters(text.sliced(start, cr - start));
        writer.writeEntityReference(QStringLiteral("#13"));
        start = cr + 1;
    }
    writer.writeCharacters(text.sliced(start));
    writer.writeEndElement();
}

void writeValue(QXmlStreamWriter& writer, const PropertyListValue& value) {
    if (const bool* boolean = value.boolean()) {
        writer.writeEmptyElement(*boolean ? QStringLiteral("true") : QStringLiteral("false"));
    } else if (const std::int64_t* integer = value.integer()) {
        writer.writeTextElement(QStringLiteral("integer"), QString::number(*integer));
    } else if (const double* real = value.real()) {
        writer.writeTextElement(QStringLiteral("real"), QString::number(*real, 'g', 17));
    } else if (const QString* string = value.string()) {
        writeText(writer, QStringLiteral("string"), *string);
    } else if (const QByteArray* data = value.data()) {
        writer.writeTextElement(QStringLiteral("data"), QString::fromLatin1(data->toBase64()));
    } else if (const QDateTime* date = value.date()) {
        // toUTC, not toTimeZone(utc()): only a UTC date is written with "Z" rather than "+00:00".
        writer.writeTextElement(QStringLiteral("date"), date->toUTC().toString(Qt::ISODate));
    } else if (const PropertyListArray* array = value.array()) {
        writer.writeStartElement(QStringLiteral("array"));
        for (const PropertyListValue& element : *array) {
            writeValue(writer, element);
        }
        writer.writeEndElement();
    } else if (const PropertyListDictionary* dictionary = value.dictionary()) {
        writer.writeStartElement(QStringLiteral("dict"));
        for (const auto& [key, element] : *dictionary) {
            writeText(writer, QStringLiteral("key"), key);
            writeValue(writer, element);
        }
        writer.writeEndElement();
    }
}

} // namespace

QByteArray writePropertyList(const PropertyListValue& value) {
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(1);
    writer.writeStartDocument();
    writer.writeDTD(QStringLiteral("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                   "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"));
    writer.writeStartElement(QStringLiteral("plist"));
    writer.writeAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    writeValue(writer, value);
    writer.writeEndElement();
    writer.writeEndDocument();
    return bytes;
}

} // namespace varnel::tools
