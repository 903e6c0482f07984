#pragma once

#include <QList>
#include <QObject>
#include <QXmlStreamReader>

class QString;

namespace KesHelper {

struct AppcastUpdate;

// Reads appcast feeds, RSS 2.0 with the Sparkle vocabulary ("sparkle:") and the helper's own names
// ("ks:"), with one reusable stream reader. Plain RSS elements match by local name in any namespace;
// the vocabulary's elements and every attribute match by their qualified name as written, so a feed
// has to declare both prefixes. Results are only appended to the caller's list.
class AppcastReader final : public QObject
{
    Q_OBJECT

public:
    // A null target makes every parse fail.
    AppcastReader(QObject *parent, QList<AppcastUpdate> *target);
    Q_DISABLE_COPY(AppcastReader)

    // Clears the reader, feeds it the whole text and reads it. True means the text is an RSS 2.0
    // document (whatever was read before a later fault is kept).
    [[nodiscard]] bool parse(const QString &text);

private:
    QXmlStreamReader m_reader;
    QList<AppcastUpdate> *m_target;
};

} // namespace KesHelper
