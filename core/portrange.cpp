#include "portrange.h"

#include <QStringList>

#include "logger.h"

namespace KesHelper {

namespace {

const char envPortRange[] = "KESTROVIA_HELPER_PORT_RANGE";

} // namespace

PortRange PortRange::fromEnvironment()
{
    const QString text = qEnvironmentVariable(envPortRange).trimmed();
    if (text.isEmpty())
        return PortRange();
    bool valid = false;
    const PortRange range = parse(text, &valid);
    if (!valid)
        logWarn() << "Bad value of" << envPortRange << "ignored:" << text << "-- using"
                  << QStringLiteral("%1..%2").arg(range.first).arg(range.last);
    return range;
}

PortRange PortRange::parse(const QString &text, bool *valid)
{
    const QStringList parts = text.trimmed().split(QLatin1Char('-'));
    bool firstValid = false;
    bool lastValid = false;
    PortRange range;
    range.first = parts.first().trimmed().toInt(&firstValid);
    range.last = parts.size() == 2 ? parts.last().trimmed().toInt(&lastValid) : range.first;
    const bool ok = firstValid && (parts.size() == 1 || (parts.size() == 2 && lastValid)) && range.first >= 1
        && range.first <= range.last && range.last <= 65535;
    if (valid)
        *valid = ok;
    return ok ? range : PortRange();
}

} // namespace KesHelper
