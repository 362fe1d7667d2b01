#include "package/PropertyListWriter.h"

#include <QTimeZone>
#include <QXmlStreamWriter>

namespace varnel::tools {

namespace {

void writeValue(QXmlStreamWriter& writer, const PropertyListValue& value) {
    if (const bool* boolean = value.boolean()) {
        writer.writeEmptyElement(*boolean ? QStringLiteral("true") : QStringLiteral("false"));
    } else if (const std::int64_t* integer = value.integer()) {
        writer.writeTextElement(QStringLiteral("integer"), QString::number(*integer));
    } else if (const double* real = value.real()) {
        writer.writeTextElement(QStringLiteral("real"), QString::number(*real, 'g', 17));
    } else if (const QString* string = value.string()) {
        writer.writeTextElement(QStringLiteral("string"), *string);
    } else if (const QByteArray* data = value.data()) {
        writer.writeTextElement(QStringLiteral("data"), QString::fromLatin1(data->toBase64()));
    } else if (const QDateTime* date = value.date()) {
        writer.writeTextElement(QStringLiteral("date"),
                                date->toTimeZone(QTimeZone::utc()).toString(Qt::ISODate));
    } else if (const PropertyListArray* array = value.array()) {
        writer.writeStartElement(QStringLiteral("array"));
        for (const PropertyListValue& element : *array) {
            writeValue(writer, element);
        }
        writer.writeEndElement();
    } else if (const PropertyListDictionary* dictionary = value.dictionary()) {
        writer.writeStartElement(QStringLiteral("dict"));
        for (const auto& [key, element] : *dictionary) {
            writer.writeTextElement(QStringLiteral("key"), key);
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
