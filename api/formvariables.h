#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace KesHelper {

struct HttpRequest;

// The form variables of a request: looked up in the query string first, then in the body read as
// form data, with names compared without case and values URL-decoded ("+" is a space). A value
// is read into a field of 1024 bytes, so it keeps at most its first 1023 bytes.
class FormVariables final
{
public:
    static constexpr int fieldSize = 1024;

    enum class Lookup {
        Absent,
        Found,
        Truncated, // present, but longer than the field: only its first bytes were kept
    };

    explicit FormVariables(const HttpRequest &request);

    // The value as UTF-8 text; empty when absent.
    QString value(const char *name) const;
    Lookup lookup(const char *name, QByteArray *value = nullptr) const;

    // Every value of a variable that may be repeated, in order: those of the query string when it
    // has the variable, else those of the body, each read as lookup() reads one (a Truncated value
    // keeps its first 1023 bytes).
    struct Value
    {
        QByteArray bytes;
        Lookup lookup = Lookup::Found;
    };
    QList<Value> values(const char *name) const;

    // One variable in one url-encoded text.
    static Lookup find(const QByteArray &encoded, const QByteArray &name, QByteArray *value);
    // Every occurrence of a variable in one url-encoded text.
    static QList<Value> findAll(const QByteArray &encoded, const QByteArray &name);

private:
    const QByteArray &m_query;
    const QByteArray &m_body;
};

} // namespace KesHelper
