#include "launcharguments.h"

#include "formvariables.h"

namespace KesHelper {

QStringList LaunchArguments::splitCommandLine(const QString &cla)
{
    return cla.isEmpty() ? QStringList() : cla.split(QLatin1Char(' '));
}

LaunchArguments LaunchArguments::read(const FormVariables &form)
{
    LaunchArguments result;
    const QList<FormVariables::Value> args = form.values("arg");
    QByteArray cla;
    const bool claSent = form.lookup("cla", &cla) != FormVariables::Lookup::Absent;
    if (args.isEmpty()) {
        result.m_arguments = splitCommandLine(QString::fromUtf8(cla));
        return result;
    }
    if (claSent) {
        result.m_refusal = Refusal::BothForms;
        return result;
    }
    if (args.size() > maximumCount) {
        result.m_refusal = Refusal::TooMany;
        return result;
    }
    result.m_arguments.reserve(args.size());
    for (const FormVariables::Value &arg : args) {
        if (arg.lookup == FormVariables::Lookup::Truncated) {
            result.m_arguments.clear();
            result.m_refusal = Refusal::TooLong;
            return result;
        }
        result.m_arguments.append(QString::fromUtf8(arg.bytes));
    }
    return result;
}

QString LaunchArguments::refusalText() const
{
    switch (m_refusal) {
    case Refusal::None:
        return QString();
    case Refusal::BothForms:
        return QStringLiteral("Invalid arguments: both cla and arg sent");
    case Refusal::TooMany:
        return QStringLiteral("Invalid arguments: more than 256 arg");
    case Refusal::TooLong:
        return QStringLiteral("Invalid arguments: an arg longer than 1023 bytes");
    }
    return QString();
}

} // namespace KesHelper
