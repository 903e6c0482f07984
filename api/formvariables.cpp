#include "formvariables.h"

#include "httprequest.h"

namespace KesHelper {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes at most maxLength bytes; false when the text needed more.
bool formDecode(const char *text, int length, int maxLength, QByteArray *out)
{
    out->clear();
    int i = 0;
    for (; i < length && out->size() < maxLength; ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < length && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out->append(char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else if (c == '+') {
            out->append(' ');
        } else {
            out->append(c);
        }
    }
    return i >= length;
}

} // namespace

FormVariables::FormVariables(const HttpRequest &request)
    : m_query(request.query)
    , m_body(request.body)
{
}

namespace {

// Calls found(value start, value length) for each "name=value" pair of the text, in order, until
// it returns false.
template <typename Found>
void forEachPair(const QByteArray &encoded, const QByteArray &name, Found found)
{
    const int nameLength = name.size();
    int start = 0;
    while (start <= encoded.size()) {
        int end = encoded.indexOf('&', start);
        if (end < 0)
            end = encoded.size();
        const char *pair = encoded.constData() + start;
        const int pairLength = end - start;
        if (pairLength > nameLength && pair[nameLength] == '='
            && qstrnicmp(pair, name.constData(), uint(nameLength)) == 0
            && !found(pair + nameLength + 1, pairLength - nameLength - 1))
            return;
        start = end + 1;
    }
}

FormVariables::Value decodedValue(const char *text, int length)
{
    FormVariables::Value value;
    const bool complete = formDecode(text, length, FormVariables::fieldSize - 1, &value.bytes);
    value.lookup = complete ? FormVariables::Lookup::Found : FormVariables::Lookup::Truncated;
    return value;
}

} // namespace

FormVariables::Lookup FormVariables::find(const QByteArray &encoded, const QByteArray &name, QByteArray *value)
{
    Lookup lookup = Lookup::Absent;
    QByteArray decoded;
    forEachPair(encoded, name, [&](const char *text, int length) {
        const Value first = decodedValue(text, length);
        decoded = first.bytes;
        lookup = first.lookup;
        return false;
    });
    if (value)
        *value = decoded;
    return lookup;
}

QList<FormVariables::Value> FormVariables::findAll(const QByteArray &encoded, const QByteArray &name)
{
    QList<Value> values;
    forEachPair(encoded, name, [&](const char *text, int length) {
        values.append(decodedValue(text, length));
        return true;
    });
    return values;
}

QList<FormVariables::Value> FormVariables::values(const char *name) const
{
    const QByteArray key(name);
    const QList<Value> inQuery = findAll(m_query, key);
    return !inQuery.isEmpty() ? inQuery : findAll(m_body, key);
}

FormVariables::Lookup FormVariables::lookup(const char *name, QByteArray *value) const
{
    const QByteArray key(name);
    const Lookup inQuery = find(m_query, key, value);
    return inQuery != Lookup::Absent ? inQuery : find(m_body, key, value);
}

QString FormVariables::value(const char *name) const
{
    QByteArray bytes;
    lookup(name, &bytes);
    return QString::fromUtf8(bytes);
}

} // namespace KesHelper
