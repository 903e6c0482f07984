#pragma once

#include <QList>
#include <QObject>
#include <QXmlStreamReader>

class QString;

namespace KesHelper {

struct ManifestApp;

// Reads launch manifests with one reusable stream reader. Results are only appended to the
// caller's list.
class XmlParser final : public QObject
{
    Q_OBJECT

public:
    // A null target makes every parse fail.
    XmlParser(QObject *parent, QList<ManifestApp> *target);
    Q_DISABLE_COPY(XmlParser)

    // Clears the reader, feeds it the whole text and reads it. True means the text is a manifest of
    // version 1.0 (whatever was read before a later fault is kept).
    [[nodiscard]] bool parse(const QString &text);

private:
    QXmlStreamReader m_reader;
    QList<ManifestApp> *m_target;
};

} // namespace KesHelper
