#include "xmlrewriter.h"

namespace KesHelper {

XmlRewriter::XmlRewriter(const QByteArray &text, QByteArray *output)
    : m_reader(text)
    , m_writer(output)
{
    m_writer.setAutoFormatting(false);
}

bool XmlRewriter::isSpace() const
{
    return m_reader.isCharacters() && m_reader.isWhitespace() && !m_reader.isCDATA();
}

void XmlRewriter::holdSpace()
{
    m_space += m_reader.text();
}

void XmlRewriter::flushSpace()
{
    if (!m_space.isEmpty())
        m_writer.writeCharacters(m_space);
    m_space.clear();
}

void XmlRewriter::copy()
{
    flushSpace();
    if (m_reader.isStartElement())
        copyStartElement();
    else
        m_writer.writeCurrentToken(m_reader);
}

void XmlRewriter::copyElement()
{
    int depth = 0;
    do {
        if (m_reader.isStartElement())
            ++depth;
        else if (m_reader.isEndElement())
            --depth;
        copy();
        if (depth == 0)
            return;
        m_reader.readNext();
    } while (!m_reader.atEnd());
}

void XmlRewriter::newLine(int depth)
{
    m_writer.writeCharacters(QLatin1Char('\n') + QStringLiteral("  ").repeated(depth));
}

void XmlRewriter::startTopLevelLine(const QByteArray &output)
{
    if (!output.isEmpty() && !output.endsWith('\n')
        && (m_reader.isStartElement() || m_reader.isComment() || m_reader.isProcessingInstruction()
            || m_reader.isDTD()))
        m_writer.writeCharacters(QStringLiteral("\n"));
}

// By the names as written: the writer's own namespace handling would invent prefixes for an element
// that declares its own.
void XmlRewriter::copyStartElement()
{
    m_writer.writeStartElement(m_reader.qualifiedName().toString());
    for (const QXmlStreamAttribute &attribute : m_reader.attributes()) {
        if (!attribute.isDefault())
            m_writer.writeAttribute(attribute.qualifiedName().toString(), attribute.value().toString());
    }
    for (const QXmlStreamNamespaceDeclaration &declaration : m_reader.namespaceDeclarations()) {
        const QString name = declaration.prefix().isEmpty() ? QStringLiteral("xmlns")
                                                            : QLatin1String("xmlns:") + declaration.prefix();
        m_writer.writeAttribute(name, declaration.namespaceUri().toString());
    }
}

} // namespace KesHelper
