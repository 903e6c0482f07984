#pragma once

#include <QList>
#include <QObject>
#include <QXmlStreamReader>

#include <functional>

class QString;

namespace KesHelper {

struct AppcastUpdate;
struct ManifestApp;

// Reads the helper's XML documents with one reusable stream reader. The mode, and with it the
// reader function, is fixed by the constructor: a launch manifest or an appcast feed. Results are
// only appended to the caller's list.
class XmlParser final : public QObject
{
    Q_OBJECT

public:
    // Launch-manifest mode; a null target makes every parse fail.
    XmlParser(QObject *parent, QList<ManifestApp> *target);
    // Appcast mode; defined in update/ together with the appcast reader.
    XmlParser(QObject *parent, QList<AppcastUpdate> *target);
    Q_DISABLE_COPY(XmlParser)

    // Clears the reader, feeds it the whole text and runs the mode's reader. In manifest mode true
    // means the text is a manifest of version 1.0 (whatever was read before a later fault is kept).
    [[nodiscard]] bool parse(const QString &text);

private:
    using Reader = std::function<bool(QXmlStreamReader &)>;

    // Used by the mode constructors; an empty reader makes every parse fail.
    XmlParser(QObject *parent, Reader reader);

    QXmlStreamReader m_reader;
    Reader m_read;
};

} // namespace KesHelper
