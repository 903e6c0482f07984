#include "manifesteditor.h"

#include <QStringList>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>

#include "xmlrewriter.h"

namespace KesHelper {

namespace {

const QByteArray newManifest = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<helper version=\"1.0\">\n</helper>\n";

// Where the element the reader stands on lies in the manifest, by the names the helper reads
// (local names, so a prefix does not matter): the helper root, an app below it, a target below an
// app, a field below that target.
struct Place
{
    QStringList path;

    bool isRoot() const { return path.size() == 1; }
    bool isApp() const { return path.size() == 2 && path[1] == QLatin1String("app"); }
    bool isTarget() const
    {
        return path.size() == 3 && path[1] == QLatin1String("app") && path[2] == QLatin1String("target");
    }
};

// The position of the target to write: its number among all targets in document order, else the
// number of the last application of the name (-1: none).
struct Position
{
    ToolResult result;
    int target = -1;
    int app = -1;
    QString executableName;
};

ToolResult readError(const QXmlStreamReader &reader)
{
    return ToolResult::failure(QStringLiteral("line %1: %2").arg(reader.lineNumber()).arg(reader.errorString()));
}

Position locate(const QByteArray &text, const QString &app, const QString &os)
{
    Position position;
    QXmlStreamReader reader(text);
    Place place;
    int appNumber = -1;
    int targetNumber = -1;
    bool inNamedApp = false;
    bool inChosenTarget = false;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            place.path.append(reader.name().toString());
            if (place.isRoot()
                && (reader.name() != QLatin1String("helper")
                    || reader.attributes().value(QLatin1String("version")) != QLatin1String("1.0"))) {
                position.result = ToolResult::failure(
                    QStringLiteral("it is no launch manifest: the root must be <helper version=\"1.0\">"));
                return position;
            }
            if (place.isApp()) {
                ++appNumber;
                inNamedApp = reader.attributes().value(QLatin1String("name")) == app;
                if (inNamedApp)
                    position.app = appNumber;
            } else if (place.isTarget()) {
                ++targetNumber;
                inChosenTarget = inNamedApp && reader.attributes().value(QLatin1String("os")) == os;
                if (inChosenTarget) {
                    position.target = targetNumber;
                    position.executableName.clear();
                }
            } else if (inChosenTarget && place.path.size() == 4 && reader.name() == QLatin1String("executableName")) {
                // When an element occurs twice, the later one wins, as the helper reads it.
                position.executableName = reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
                place.path.removeLast();
            }
        } else if (reader.isEndElement()) {
            if (place.isTarget())
                inChosenTarget = false;
            place.path.removeLast();
        }
    }
    if (reader.hasError())
        position.result = readError(reader);
    return position;
}

// The fields of the target in the helper's order; empty optional ones are left out.
QList<QPair<QString, QString>> fieldsOf(const ManifestEditor::Target &target)
{
    QList<QPair<QString, QString>> fields {{QStringLiteral("url"), target.url},
                                           {QStringLiteral("md5"), target.md5},
                                           {QStringLiteral("signature"), target.signature}};
    if (!target.archiveType.isEmpty())
        fields.append({QStringLiteral("archiveType"), target.archiveType});
    if (!target.executableName.isEmpty())
        fields.append({QStringLiteral("executableName"), target.executableName});
    return fields;
}

void writeField(QXmlStreamWriter &writer, const QString &name, const QString &value)
{
    writer.writeStartElement(name);
    writer.writeCharacters(value);
    writer.writeEndElement();
}

// A new target element whose start tag goes at depth.
void writeTarget(XmlRewriter &rewriter, int depth, const ManifestEditor::Target &target)
{
    QXmlStreamWriter &writer = rewriter.writer();
    rewriter.newLine(depth);
    writer.writeStartElement(QStringLiteral("target"));
    writer.writeAttribute(QStringLiteral("os"), target.os);
    for (const auto &field : fieldsOf(target)) {
        rewriter.newLine(depth + 1);
        writeField(writer, field.first, field.second);
    }
    rewriter.newLine(depth);
    writer.writeEndElement();
}

void writeApp(XmlRewriter &rewriter, int depth, const QString &app, const ManifestEditor::Target &target)
{
    QXmlStreamWriter &writer = rewriter.writer();
    rewriter.newLine(depth);
    writer.writeStartElement(QStringLiteral("app"));
    writer.writeAttribute(QStringLiteral("name"), app);
    writeTarget(rewriter, depth + 1, target);
    rewriter.newLine(depth);
    writer.writeEndElement();
}

// The reader stands on the start of the target to update: its known fields get the new values in
// place, fields no longer wanted go, missing ones are added at its end, anything else stays.
void rewriteTarget(XmlRewriter &rewriter, const ManifestEditor::Target &target)
{
    QXmlStreamReader &reader = rewriter.reader();
    rewriter.copy();
    QList<QPair<QString, QString>> fields = fieldsOf(target);
    QStringList written;
    QString fieldIndent;
    const QStringList known {QStringLiteral("url"), QStringLiteral("md5"), QStringLiteral("signature"),
                             QStringLiteral("archiveType"), QStringLiteral("executableName")};
    while (!reader.atEnd()) {
        reader.readNext();
        if (rewriter.isSpace()) {
            rewriter.holdSpace();
            if (fieldIndent.isEmpty())
                fieldIndent = rewriter.heldSpace();
        } else if (reader.isStartElement() && known.contains(reader.name().toString())) {
            const QString name = reader.name().toString();
            const auto field = std::find_if(fields.cbegin(), fields.cend(),
                                            [&name](const QPair<QString, QString> &f) { return f.first == name; });
            reader.skipCurrentElement();
            if (field == fields.cend()) {
                rewriter.dropSpace();
                continue;
            }
            rewriter.flushSpace();
            writeField(rewriter.writer(), name, field->second);
            written.append(name);
        } else if (reader.isStartElement()) {
            rewriter.copyElement();
        } else if (reader.isEndElement()) {
            const QString closing = rewriter.heldSpace();
            rewriter.dropSpace();
            for (const auto &field : qAsConst(fields)) {
                if (written.contains(field.first))
                    continue;
                rewriter.writer().writeCharacters(fieldIndent.isEmpty() ? QStringLiteral("\n") : fieldIndent);
                writeField(rewriter.writer(), field.first, field.second);
            }
            rewriter.writer().writeCharacters(closing);
            rewriter.copy();
            return;
        } else {
            rewriter.copy();
        }
    }
}

} // namespace

ManifestEditor::Existing ManifestEditor::find(const QByteArray &text, const QString &app, const QString &os)
{
    const Position position = locate(text.isEmpty() ? newManifest : text, app, os);
    return {position.result, position.target >= 0, position.executableName};
}

QByteArray ManifestEditor::write(const QByteArray &text, const QString &app, const Target &target, ToolResult *result)
{
    const QByteArray source = text.isEmpty() ? newManifest : text;
    const Position position = locate(source, app, target.os);
    *result = position.result;
    if (!result->ok)
        return QByteArray();

    QByteArray output;
    XmlRewriter rewriter(source, &output);
    QXmlStreamReader &reader = rewriter.reader();
    Place place;
    int appNumber = -1;
    int targetNumber = -1;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.hasError())
            break;
        if (place.path.isEmpty())
            rewriter.startTopLevelLine(output);
        if (rewriter.isSpace()) {
            rewriter.holdSpace();
        } else if (reader.isStartElement()) {
            place.path.append(reader.name().toString());
            if (place.isApp())
                ++appNumber;
            if (place.isTarget() && ++targetNumber == position.target) {
                rewriteTarget(rewriter, target);
                place.path.removeLast();
            } else {
                rewriter.copy();
            }
        } else if (reader.isEndElement()) {
            const QString closing = rewriter.heldSpace();
            if (place.isApp() && position.target < 0 && appNumber == position.app) {
                rewriter.dropSpace();
                writeTarget(rewriter, 2, target);
                rewriter.writer().writeCharacters(closing.isEmpty() ? QStringLiteral("\n  ") : closing);
            } else if (place.isRoot() && position.app < 0) {
                rewriter.dropSpace();
                writeApp(rewriter, 1, app, target);
                rewriter.writer().writeCharacters(closing.isEmpty() ? QStringLiteral("\n") : closing);
            }
            rewriter.copy();
            place.path.removeLast();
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
