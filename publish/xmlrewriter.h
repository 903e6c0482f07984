#pragma once

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace KesHelper {

// Copies an XML document token by token, so that an editor can change a few elements and keep the
// rest as it was: comments, unknown elements, prefixes as written, the layout. Whitespace between
// elements is held back until the next token, so that new elements can go before the whitespace
// that ends their parent.
class XmlRewriter final
{
public:
    XmlRewriter(const QByteArray &text, QByteArray *output);

    QXmlStreamReader &reader() { return m_reader; }
    QXmlStreamWriter &writer() { return m_writer; }

    // The current token is whitespace between elements.
    bool isSpace() const;
    void holdSpace();
    QString heldSpace() const { return m_space; }
    void dropSpace() { m_space.clear(); }
    void flushSpace();
    // The held whitespace, then the current token.
    void copy();
    // The current element with everything in it.
    void copyElement();
    // A line feed and the indentation of an element at this depth (two spaces a level; the root's
    // children are at depth 1).
    void newLine(int depth);
    // Each top-level item on a line of its own: the prolog's line ends are no tokens.
    void startTopLevelLine(const QByteArray &output);

private:
    void copyStartElement();

    QXmlStreamReader m_reader;
    QXmlStreamWriter m_writer;
    QString m_space;
};

} // namespace KesHelper
