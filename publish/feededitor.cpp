#include "feededitor.h"

#include <QList>
#include <QSet>
#include <QStringList>

#include "xmlrewriter.h"

namespace KesHelper {

namespace {

const QString sparkleUri = QStringLiteral("http://www.andymatuschak.org/xml-namespaces/sparkle");
const QString ksUri = QStringLiteral("https://kestrovia.example/xml-namespaces/helper");
const QByteArray newFeed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\" "
                           "xmlns:ks=\"https://kestrovia.example/xml-namespaces/helper\">\n"
                           "  <channel>\n"
                           "    <title>Kestrovia Helper</title>\n"
                           "  </channel>\n"
                           "</rss>\n";

ToolResult readError(const QXmlStreamReader &reader)
{
    return ToolResult::failure(QStringLiteral("line %1: %2").arg(reader.lineNumber()).arg(reader.errorString()));
}

QString attribute(const QXmlStreamReader &reader, const char *qualifiedName)
{
    return reader.attributes().value(QLatin1String(qualifiedName)).toString();
}

// What the first pass found: the channel, its prefixes, and the numbers of its items that carry an
// enclosure of the same build and os.
struct Layout
{
    ToolResult result;
    QStringList declaredPrefixes;
    QList<int> sameBuild;
    int items = 0;
};

Layout scan(const QByteArray &text, const FeedEditor::Item &item)
{
    Layout layout;
    QXmlStreamReader reader(text);
    int depth = 0;
    bool channelSeen = false;
    bool inUpdate = false;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            ++depth;
            if (depth <= 2) {
                for (const QXmlStreamNamespaceDeclaration &declaration : reader.namespaceDeclarations())
                    layout.declaredPrefixes.append(declaration.prefix().toString());
            }
            if (depth == 1
                && (reader.name() != QLatin1String("rss") || attribute(reader, "version") != QLatin1String("2.0"))) {
                layout.result = ToolResult::failure(
                    QStringLiteral("it is no feed: the root must be <rss version=\"2.0\">"));
                return layout;
            }
            if (depth == 2 && !channelSeen && reader.name() != QLatin1String("channel")) {
                layout.result = ToolResult::failure(
                    QStringLiteral("the helper reads only a <channel> that is the first element of <rss>"));
                return layout;
            }
            if (depth == 2)
                channelSeen = true;
            if (depth == 3 && reader.name() == QLatin1String("item")) {
                inUpdate = attribute(reader, "ks:type") == QLatin1String("update");
                ++layout.items;
            }
            if (depth == 4 && inUpdate && reader.name() == QLatin1String("enclosure")
                && attribute(reader, "sparkle:version") == item.build && attribute(reader, "sparkle:os") == item.os
                && (layout.sameBuild.isEmpty() || layout.sameBuild.last() != layout.items - 1))
                layout.sameBuild.append(layout.items - 1);
        } else if (reader.isEndElement()) {
            if (depth == 3)
                inUpdate = false;
            --depth;
        }
    }
    if (reader.hasError())
        layout.result = readError(reader);
    else if (!channelSeen)
        layout.result = ToolResult::failure(QStringLiteral("it has no <channel>"));
    return layout;
}

void writeText(XmlRewriter &rewriter, int depth, const QString &name, const QString &text)
{
    rewriter.newLine(depth);
    rewriter.writer().writeTextElement(name, text);
}

// The item, its start tag at depth 2 (below the channel).
void writeItem(XmlRewriter &rewriter, const FeedEditor::Item &item)
{
    QXmlStreamWriter &writer = rewriter.writer();
    writer.writeStartElement(QStringLiteral("item"));
    writer.writeAttribute(QStringLiteral("ks:type"), QStringLiteral("update"));
    writeText(rewriter, 3, QStringLiteral("title"), item.title);
    if (!item.pubDate.isEmpty())
        writeText(rewriter, 3, QStringLiteral("pubDate"), item.pubDate);
    if (!item.notesUrl.isEmpty()) {
        writeText(rewriter, 3, QStringLiteral("sparkle:releaseNotesLink"), item.notesUrl);
        // The update notification shows the description; its link opens in the browser.
        rewriter.newLine(3);
        writer.writeStartElement(QStringLiteral("description"));
        const QString notes = item.notesUrl.toHtmlEscaped();
        writer.writeCDATA(QStringLiteral("<p>What is new: <a href=\"%1\">%1</a></p>").arg(notes));
        writer.writeEndElement();
    }
    if (item.critical || item.silent || item.beta) {
        rewriter.newLine(3);
        writer.writeStartElement(QStringLiteral("sparkle:tags"));
        if (item.critical)
            writer.writeEmptyElement(QStringLiteral("sparkle:criticalUpdate"));
        if (item.silent)
            writer.writeEmptyElement(QStringLiteral("ks:silentUpdate"));
        if (item.beta)
            writer.writeEmptyElement(QStringLiteral("ks:betaBuild"));
        writer.writeEndElement();
    }
    rewriter.newLine(3);
    writer.writeEmptyElement(QStringLiteral("enclosure"));
    writer.writeAttribute(QStringLiteral("url"), item.installerUrl);
    writer.writeAttribute(QStringLiteral("sparkle:os"), item.os);
    writer.writeAttribute(QStringLiteral("sparkle:version"), item.build);
    if (!item.minimumBuild.isEmpty())
        writer.writeAttribute(QStringLiteral("ks:minimumVersion"), item.minimumBuild);
    writer.writeAttribute(QStringLiteral("length"), QString::number(item.length));
    writer.writeAttribute(QStringLiteral("sparkle:dsaSignature"), item.signature);
    rewriter.newLine(2);
    writer.writeEndElement();
}

} // namespace

QByteArray FeedEditor::write(const QByteArray &text, const Item &item, ToolResult *result, bool *replaced)
{
    const QByteArray source = text.isEmpty() ? newFeed : text;
    const Layout layout = scan(source, item);
    *result = layout.result;
    if (!result->ok)
        return QByteArray();
    if (replaced)
        *replaced = !layout.sameBuild.isEmpty();

    QByteArray output;
    XmlRewriter rewriter(source, &output);
    QXmlStreamReader &reader = rewriter.reader();
    int depth = 0;
    int itemNumber = -1;
    bool written = false;
    bool channelStarted = false;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.hasError())
            break;
        if (depth == 0)
            rewriter.startTopLevelLine(output);
        if (rewriter.isSpace()) {
            rewriter.holdSpace();
        } else if (reader.isStartElement()) {
            ++depth;
            const bool isItem = depth == 3 && reader.name() == QLatin1String("item");
            if (isItem)
                ++itemNumber;
            if (isItem && layout.sameBuild.contains(itemNumber)) {
                // The first of them takes the new item's place, the others go.
                if (written) {
                    rewriter.dropSpace();
                } else {
                    rewriter.flushSpace();
                    writeItem(rewriter, item);
                    written = true;
                }
                reader.skipCurrentElement();
                --depth;
            } else if (isItem && !written && layout.sameBuild.isEmpty()) {
                const QString space = rewriter.heldSpace();
                rewriter.flushSpace();
                writeItem(rewriter, item);
                written = true;
                rewriter.writer().writeCharacters(space.isEmpty() ? QStringLiteral("\n    ") : space);
                rewriter.copy();
            } else {
                rewriter.copy();
            }
            if (depth == 2 && reader.isStartElement() && !channelStarted) {
                channelStarted = true;
                // A feed whose prefixes the helper cannot read gets them here, on its channel.
                if (!layout.declaredPrefixes.contains(QStringLiteral("sparkle")))
                    rewriter.writer().writeAttribute(QStringLiteral("xmlns:sparkle"), sparkleUri);
                if (!layout.declaredPrefixes.contains(QStringLiteral("ks")))
                    rewriter.writer().writeAttribute(QStringLiteral("xmlns:ks"), ksUri);
            }
        } else if (reader.isEndElement()) {
            if (depth == 2 && !written) {
                const QString closing = rewriter.heldSpace();
                rewriter.dropSpace();
                rewriter.newLine(2);
                writeItem(rewriter, item);
                written = true;
                rewriter.writer().writeCharacters(closing.isEmpty() ? QStringLiteral("\n  ") : closing);
            }
            rewriter.copy();
            --depth;
        } else {
            rewriter.copy();
        }
    }
    if (reader.hasError()) {
        *result = readError(reader);
        return QByteArray();
    }
    rewriter.flushSpace();
    if (!output.endsWith('\n'))
        output += '\n';
    return output;
}

} // namespace KesHelper
