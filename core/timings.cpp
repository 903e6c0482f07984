#include "timings.h"

#include <QStringList>

#include <algorithm>

#include "logger.h"

namespace KesHelper {

namespace {

const char envTimings[] = "KESTROVIA_HELPER_TIMINGS";

struct Entry
{
    const char *name;
    int Timings::*value;
};

const Entry entries[] = {
    {"endedTaskLifetime", &Timings::endedTaskLifetime},
    {"watcherPoll", &Timings::watcherPoll},
    {"watcherPause", &Timings::watcherPause},
    {"terminateGrace", &Timings::terminateGrace},
    {"apiIdle", &Timings::apiIdle},
    {"apiRequest", &Timings::apiRequest},
    {"apiHead", &Timings::apiHead},
    {"apiHandshake", &Timings::apiHandshake},
    {"portRetry", &Timings::portRetry},
    {"transferStall", &Timings::transferStall},
    {"manifestDeadline", &Timings::manifestDeadline},
    {"transferRateWindow", &Timings::transferRateWindow},
    {"minimumUpdateInterval", &Timings::minimumUpdateInterval},
    {"refusalLogInterval", &Timings::refusalLogInterval},
    {"eventKeepAlive", &Timings::eventKeepAlive},
};

const Entry *find(const QString &name)
{
    for (const Entry &entry : entries) {
        if (name == QLatin1String(entry.name))
            return &entry;
    }
    return nullptr;
}

} // namespace

const Timings &Timings::current()
{
    static const Timings timings = [] {
        if (!qEnvironmentVariableIsSet(envTimings))
            return Timings();
        const Timings read = parse(qEnvironmentVariable(envTimings));
        logDebug() << "Timings from" << envTimings << "(ms):" << read.text();
        return read;
    }();
    return timings;
}

Timings Timings::parse(const QString &text)
{
    Timings timings;
    const QStringList items = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &item : items) {
        const QString name = item.section(QLatin1Char('='), 0, 0).trimmed();
        const QString value = item.section(QLatin1Char('='), 1).trimmed();
        const Entry *entry = find(name);
        if (!entry) {
            logWarn() << "Unknown name in" << envTimings << "ignored:" << item.trimmed();
            continue;
        }
        bool valid = false;
        const int milliseconds = value.toInt(&valid);
        if (!valid || milliseconds < 0) {
            logWarn() << "Bad value in" << envTimings << "ignored:" << item.trimmed() << "-- keeping"
                      << timings.*entry->value << "ms";
            continue;
        }
        timings.*entry->value = milliseconds;
    }
    return timings;
}

int Timings::minimumUpdateIntervalSeconds() const
{
    return std::max(1, int((qint64(minimumUpdateInterval) + 999) / 1000));
}

QString Timings::text() const
{
    QStringList items;
    for (const Entry &entry : entries)
        items << QLatin1String(entry.name) + QLatin1Char('=') + QString::number(this->*entry.value);
    return items.join(QLatin1Char(','));
}

} // namespace KesHelper
