#include "appcastreader.h"

#include <QString>

#include "appcastupdate.h"

namespace KesHelper {

namespace {

QString attribute(const QXmlStreamReader &reader, const char *qualifiedName)
{
    return reader.attributes().value(QLatin1String(qualifiedName)).toString();
}

bool hasQualifiedName(const QXmlStreamReader &reader, const char *qualifiedName)
{
    return reader.qualifiedName() == QLatin1String(qualifiedName);
}

bool hasName(const QXmlStreamReader &reader, const char *localName)
{
    return reader.name() == QLatin1String(localName);
}

AppcastEnclosure readEnclosure(QXmlStreamReader &reader)
{
    AppcastEnclosure enclosure;
    enclosure.os = attribute(reader, "sparkle:os");
    enclosure.url = attribute(reader, "url");
    enclosure.version = attribute(reader, "sparkle:version");
    bool ok = false;
    const int length = attribute(reader, "length").toInt(&ok, 10);
    enclosure.length = ok ? length : 0;
    enclosure.type = attribute(reader, "type");
    enclosure.dsaSignature = attribute(reader, "sparkle:dsaSignature");
    enclosure.minimumVersion = attribute(reader, "ks:minimumVersion");
    reader.skipCurrentElement();
    return enclosure;
}

// Only the presence of a tag counts, never its text.
void readTags(QXmlStreamReader &reader, AppcastUpdate &update)
{
    while (reader.readNextStartElement()) {
        if (hasQualifiedName(reader, "sparkle:criticalUpdate"))
            update.criticalUpdate = true;
        else if (hasQualifiedName(reader, "ks:betaBuild"))
            update.betaBuild = true;
        else if (hasQualifiedName(reader, "ks:silentUpdate"))
            update.silentUpdate = true;
        reader.skipCurrentElement();
    }
}

// A fault inside the item ends the reading; the fields read up to it are kept.
AppcastUpdate readUpdate(QXmlStreamReader &reader)
{
    AppcastUpdate update;
    while (reader.readNextStartElement()) {
        if (hasName(reader, "title"))
            update.title = reader.readElementText();
        else if (hasName(reader, "description"))
            update.description = reader.readElementText();
        else if (hasQualifiedName(reader, "sparkle:releaseNotesLink"))
            update.releaseNotesLink = reader.readElementText();
        else if (hasName(reader, "pubDate"))
            update.pubDate = reader.readElementText();
        else if (hasQualifiedName(reader, "sparkle:tags"))
            readTags(reader, update);
        else if (hasName(reader, "enclosure"))
            update.enclosures.append(readEnclosure(reader));
        else
            reader.skipCurrentElement();
    }
    return update;
}

bool readAppcast(QXmlStreamReader &reader, QList<AppcastUpdate> &updates)
{
    if (!reader.readNextStartElement() || !hasName(reader, "rss")
        || attribute(reader, "version") != QLatin1String("2.0"))
        return false;
    if (!reader.readNextStartElement() || !hasName(reader, "channel"))
        return true;
    // A feed that breaks off later still counts: the items read before the fault are kept.
    while (reader.readNextStartElement()) {
        if (hasName(reader, "item") && attribute(reader, "ks:type") == QLatin1String("update"))
            updates.append(readUpdate(reader));
        else
            reader.skipCurrentElement();
    }
    return true;
}

} // namespace

AppcastReader::AppcastReader(QObject *parent, QList<AppcastUpdate> *target)
    : QObject(parent)
    , m_target(target)
{
}

bool AppcastReader::parse(const QString &text)
{
    if (!m_target)
        return false;
    m_reader.clear();
    m_reader.addData(text);
    return readAppcast(m_reader, *m_target);
}

} // namespace KesHelper
