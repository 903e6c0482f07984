#include "xmlparser.h"

#include <QString>

#include "manifestapp.h"

namespace KesHelper {

namespace {

ManifestTarget readTarget(QXmlStreamReader &reader)
{
    ManifestTarget target;
    target.os = reader.attributes().value(QLatin1String("os")).toString();
    while (reader.readNextStartElement()) {
        const QStringRef name = reader.name();
        QString *field = nullptr;
        if (name == QLatin1String("url"))
            field = &target.url;
        else if (name == QLatin1String("md5"))
            field = &target.md5;
        else if (name == QLatin1String("signature"))
            field = &target.signature;
        else if (name == QLatin1String("archiveType"))
            field = &target.archiveType;
        else if (name == QLatin1String("executableName"))
            field = &target.executableName;
        if (field)
            *field = reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        else
            reader.skipCurrentElement();
    }
    target.valid = !target.url.isEmpty() && !target.signature.isEmpty();
    return target;
}

ManifestApp readApp(QXmlStreamReader &reader)
{
    ManifestApp app;
    app.name = reader.attributes().value(QLatin1String("name")).toString();
    while (reader.readNextStartElement()) {
        if (reader.name() == QLatin1String("target"))
            app.targets.append(readTarget(reader));
        else
            reader.skipCurrentElement();
    }
    return app;
}

bool readManifest(QXmlStreamReader &reader, QList<ManifestApp> &apps)
{
    if (!reader.readNextStartElement())
        return false;
    if (reader.name() != QLatin1String("helper")
        || reader.attributes().value(QLatin1String("version")) != QLatin1String("1.0"))
        return false;
    // A document that breaks off later still counts: what was read before the fault is kept.
    while (reader.readNextStartElement()) {
        if (reader.name() == QLatin1String("app"))
            apps.append(readApp(reader));
        else
            reader.skipCurrentElement();
    }
    return true;
}

} // namespace

XmlParser::XmlParser(QObject *parent, QList<ManifestApp> *target)
    : QObject(parent)
    , m_target(target)
{
}

bool XmlParser::parse(const QString &text)
{
    if (!m_target)
        return false;
    m_reader.clear();
    m_reader.addData(text);
    return readManifest(m_reader, *m_target);
}

} // namespace KesHelper
