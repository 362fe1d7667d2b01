#include "package/PackageDescription.h"

#include "common/ProductIdentifier.h"
#include "common/Version.h"
#include "package/PackageToolError.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <map>

namespace varnel::tools {

namespace {

[[noreturn]] void damaged(const QString& what, const QString& reason) {
    throw PackageToolError(QStringLiteral("%1: %2").arg(what, reason));
}

QString attribute(const QXmlStreamReader& reader, const char* name) {
    return reader.attributes().value(QString::fromLatin1(name)).toString();
}

bool isValidVersion(const QString& version) {
    return Version::parse(version, 3).has_value();
}

} // namespace

bool isSafeInstallLocation(const QString& location) {
    if (!location.startsWith(QLatin1Char('/'))) {
        return false;
    }
    if (location == u"/") {
        return true;
    }
    const QStringList parts = location.mid(1).split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (part.isEmpty() || part == u"." || part == u"..") {
            return false;
        }
    }
    return true;
}

QByteArray writeDistribution(const ProductDistribution& distribution) {
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("installer-gui-script"));
    writer.writeAttribute(QStringLiteral("minSpecVersion"), QStringLiteral("2"));
    writer.writeTextElement(QStringLiteral("title"), distribution.title);
    writer.writeEmptyElement(QStringLiteral("product"));
    writer.writeAttribute(QStringLiteral("id"), distribution.productId);
    writer.writeAttribute(QStringLiteral("version"), distribution.version);
    writer.writeEmptyElement(QStringLiteral("options"));
    writer.writeAttribute(QStringLiteral("customize"), QStringLiteral("allow"));
    writer.writeAttribute(QStringLiteral("hostArchitectures"), QStringLiteral("x86_64"));
    writer.writeEmptyElement(QStringLiteral("domains"));
    writer.writeAttribute(QStringLiteral("enable_currentUserHome"), QStringLiteral("true"));
    writer.writeAttribute(QStringLiteral("enable_localSystem"), QStringLiteral("false"));
    writer.writeStartElement(QStringLiteral("choices-outline"));
    for (const ComponentPackage& component : distribution.components) {
        writer.writeEmptyElement(QStringLiteral("line"));
        writer.writeAttribute(QStringLiteral("choice"), component.choice);
    }
    writer.writeEndElement();
    for (const ComponentPackage& component : distribution.components) {
        writer.writeStartElement(QStringLiteral("choice"));
        writer.writeAttribute(QStringLiteral("id"), component.choice);
        writer.writeAttribute(QStringLiteral("title"), component.title);
        writer.writeAttribute(QStringLiteral("start_selected"), QStringLiteral("true"));
        writer.writeAttribute(QStringLiteral("enabled"), component.selectable
                                                             ? QStringLiteral("true")
                                                             : QStringLiteral("false"));
        writer.writeEmptyElement(QStringLiteral("pkg-ref"));
        writer.writeAttribute(QStringLiteral("id"), component.identifier);
        writer.writeEndElement();
    }
    for (const ComponentPackage& component : distribution.components) {
        writer.writeStartElement(QStringLiteral("pkg-ref"));
        writer.writeAttribute(QStringLiteral("id"), component.identifier);
        writer.writeAttribute(QStringLiteral("version"), component.version);
        writer.writeAttribute(QStringLiteral("installKBytes"),
                              QString::number(component.installKBytes));
        writer.writeCharacters(QLatin1Char('#') + component.folderName());
        writer.writeEndElement();
    }
    writer.writeEndElement();
    writer.writeEndDocument();
    return bytes;
}

QByteArray writePackageInfo(const ComponentPackage& component) {
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("pkg-info"));
    writer.writeAttribute(QStringLiteral("format-version"), QStringLiteral("2"));
    writer.writeAttribute(QStringLiteral("identifier"), component.identifier);
    writer.writeAttribute(QStringLiteral("version"), component.version);
    writer.writeAttribute(QStringLiteral("install-location"), component.installLocation);
    writer.writeAttribute(QStringLiteral("auth"), QStringLiteral("none"));
    writer.writeEmptyElement(QStringLiteral("payload"));
    writer.writeAttribute(QStringLiteral("numberOfFiles"),
                          QString::number(component.numberOfFiles));
    writer.writeAttribute(QStringLiteral("installKBytes"),
                          QString::number(component.installKBytes));
    writer.writeEndElement();
    writer.writeEndDocument();
    return bytes;
}

ProductDistribution readDistribution(const QByteArray& document) {
    const QString what = QStringLiteral("Distribution");
    ProductDistribution distribution;
    int products = 0;
    struct Offer {
        QString choice;
        QString title;
        bool selectable = true;
        QStringList packages;
    };
    std::vector<Offer> offers;
    std::map<QString, std::pair<QString, QString>> references; // id -> version, folder
    bool inChoice = false;

    QXmlStreamReader reader(document);
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::EndElement && reader.qualifiedName() == u"choice") {
            inChoice = false;
        }
        if (token != QXmlStreamReader::StartElement) {
            continue;
        }
        const QStringView name = reader.qualifiedName();
        if (name == u"title" && offers.empty() && !inChoice) {
            distribution.title = reader.readElementText();
        } else if (name == u"product") {
            ++products;
            distribution.productId = attribute(reader, "id");
            distribution.version = attribute(reader, "version");
        } else if (name == u"choice") {
            inChoice = true;
            offers.push_back({attribute(reader, "id"),
                              attribute(reader, "title"),
                              attribute(reader, "enabled") != u"false",
                              {}});
        } else if (name == u"pkg-ref" && inChoice) {
            offers.back().packages.push_back(attribute(reader, "id"));
        } else if (name == u"pkg-ref") {
            const QString id = attribute(reader, "id");
            const QString version = attribute(reader, "version");
            const QString folder = reader.readElementText();
            if (!references.emplace(id, std::pair{version, folder}).second) {
                damaged(what, QStringLiteral("the package %1 is named twice").arg(id));
            }
        }
    }
    if (reader.hasError()) {
        damaged(what, reader.errorString());
    }
    if (products != 1 || !ProductIdentifier::isValid(distribution.productId) ||
        !isValidVersion(distribution.version)) {
        damaged(what, QStringLiteral("it must name exactly one product with a valid identifier "
                                     "and version"));
    }
    for (const Offer& offer : offers) {
        if (offer.choice.isEmpty() || offer.packages.size() != 1) {
            damaged(what, QStringLiteral("every choice needs an id and exactly one package"));
        }
        ComponentPackage component;
        component.choice = offer.choice;
        component.title = offer.title.isEmpty() ? offer.choice : offer.title;
        component.selectable = offer.selectable;
        component.identifier = offer.packages.front();
        const auto reference = references.find(component.identifier);
        if (!ProductIdentifier::isValid(component.identifier) || reference == references.end() ||
            reference->second.second != QLatin1Char('#') + component.folderName() ||
            !isValidVersion(reference->second.first)) {
            damaged(
                what,
                QStringLiteral("the package of the choice %1 is not described").arg(offer.choice));
        }
        component.version = reference->second.first;
        for (const ComponentPackage& earlier : distribution.components) {
            if (earlier.choice == component.choice || earlier.identifier == component.identifier) {
                damaged(what, QStringLiteral("the choice %1 is offered twice").arg(offer.choice));
            }
        }
        distribution.components.push_back(std::move(component));
    }
    return distribution;
}

PackageInfo readPackageInfo(const QByteArray& document) {
    QXmlStreamReader reader(document);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement) {
            if (reader.qualifiedName() != u"pkg-info") {
                break;
            }
            PackageInfo info{attribute(reader, "identifier"), attribute(reader, "version"),
                             attribute(reader, "install-location")};
            if (info.installLocation.isEmpty()) {
                info.installLocation = QStringLiteral("/");
            }
            if (!ProductIdentifier::isValid(info.identifier) || !isValidVersion(info.version) ||
                !isSafeInstallLocation(info.installLocation)) {
                damaged(QStringLiteral("PackageInfo"),
                        QStringLiteral("invalid identifier, version or install location"));
            }
            return info;
        }
    }
    damaged(QStringLiteral("PackageInfo"), QStringLiteral("no pkg-info element"));
}

} // namespace varnel::tools
