#include "statusreport.h"

#include <QDateTime>
#include <QJsonArray>
#include <QStringList>

#include <algorithm>

#include "logger.h"

namespace KesHelper::StatusReport {

namespace {

QString visible(const QJsonValue &value)
{
    return withVisibleControls(value.isString() ? value.toString() : value.toVariant().toString());
}

QString localTime(const QJsonValue &value)
{
    const QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) : visible(value);
}

// Rows of cells, each column as wide as its widest cell, two spaces between columns.
QString table(const QList<QStringList> &rows, const QString &indent)
{
    QList<int> widths;
    for (const QStringList &row : rows) {
        for (int column = 0; column < row.size(); ++column) {
            if (widths.size() <= column)
                widths.append(0);
            widths[column] = std::max(widths[column], int(row.at(column).size()));
        }
    }
    QString text;
    for (const QStringList &row : rows) {
        QString line = indent;
        for (int column = 0; column < row.size(); ++column)
            line += column + 1 < row.size() ? row.at(column).leftJustified(widths.at(column) + 2) : row.at(column);
        text += line + QLatin1Char('\n');
    }
    return text;
}

QString processSection(const QJsonObject &document)
{
    const QJsonObject listener = document.value(QStringLiteral("listener")).toObject();
    const bool perUser = document.value(QStringLiteral("installation")).toString() == QLatin1String("per-user");
    QList<QStringList> rows;
    rows << QStringList {QStringLiteral("Process"),
                         QStringLiteral("%1, started %2, up %3")
                             .arg(visible(document.value(QStringLiteral("pid"))),
                                  localTime(document.value(QStringLiteral("startTime"))),
                                  duration(qint64(document.value(QStringLiteral("uptimeSeconds")).toDouble())))};
    rows << QStringList {QStringLiteral("Executable"), visible(document.value(QStringLiteral("executable")))};
    rows << QStringList {QStringLiteral("Installation"),
                         perUser ? QStringLiteral("per user (updates itself)")
                                 : QStringLiteral("per machine (updated by the system's packages)")};
    rows << QStringList {QStringLiteral("Address"),
                         QStringLiteral("%1://%2:%3")
                             .arg(visible(listener.value(QStringLiteral("scheme"))),
                                  visible(listener.value(QStringLiteral("address"))),
                                  visible(listener.value(QStringLiteral("port"))))};
    QStringList origins;
    for (const QJsonValue &origin : document.value(QStringLiteral("allowedOrigins")).toArray())
        origins << visible(origin);
    origins << QStringLiteral("(and the helper's own pages)");
    rows << QStringList {QStringLiteral("Allowed origins"), origins.join(QLatin1Char(' '))};
    QStringList ignored;
    for (const QJsonValue &entry : document.value(QStringLiteral("ignoredOrigins")).toArray())
        ignored << visible(entry);
    if (!ignored.isEmpty())
        rows << QStringList {QStringLiteral("Ignored entries"),
                             ignored.join(QLatin1Char(' ')) + QStringLiteral(" (no origins: they allow nothing)")};
    return table(rows, QString());
}

QString settingsSection(const QJsonObject &document)
{
    QList<QStringList> rows;
    for (const QJsonValue &value : document.value(QStringLiteral("settings")).toArray()) {
        const QJsonObject setting = value.toObject();
        const QString text = visible(setting.value(QStringLiteral("value")));
        rows << QStringList {visible(setting.value(QStringLiteral("key"))),
                             text.isEmpty() ? QStringLiteral("(empty)") : text,
                             visible(setting.value(QStringLiteral("source")))};
    }
    const QJsonObject policy = document.value(QStringLiteral("policy")).toObject();
    const QString state = visible(policy.value(QStringLiteral("state")));
    const QString problem = visible(policy.value(QStringLiteral("problem")));
    QString text = QStringLiteral("\nSettings (policy file %1: %2)\n")
                       .arg(visible(policy.value(QStringLiteral("file"))),
                            problem.isEmpty() ? state : state + QStringLiteral(", ") + problem)
        + table(rows, QStringLiteral("  "));
    const QJsonArray environment = document.value(QStringLiteral("environment")).toArray();
    if (!environment.isEmpty()) {
        text += QStringLiteral("\nEnvironment\n");
        for (const QJsonValue &value : environment) {
            const QJsonObject variable = value.toObject();
            text += QStringLiteral("  %1=%2\n")
                        .arg(visible(variable.value(QStringLiteral("variable"))),
                             visible(variable.value(QStringLiteral("value"))));
        }
    }
    return text;
}

QString updateSection(const QJsonObject &document)
{
    const QJsonObject check = document.value(QStringLiteral("updateCheck")).toObject();
    QString line;
    if (check.value(QStringLiteral("time")).isNull()) {
        line = QStringLiteral("none since the start");
    } else {
        line = localTime(check.value(QStringLiteral("time"))) + QStringLiteral(": ")
            + visible(check.value(QStringLiteral("result")));
        const QString offered = visible(check.value(QStringLiteral("offeredVersion")));
        if (!offered.isEmpty())
            line += QStringLiteral(", version ") + offered;
        const QString error = visible(check.value(QStringLiteral("error")));
        if (!error.isEmpty())
            line += QStringLiteral(" (") + error + QLatin1Char(')');
    }
    const qint64 next = qint64(check.value(QStringLiteral("nextCheckSeconds")).toDouble(-1));
    line += next < 0 ? QStringLiteral("; no check is scheduled") : QStringLiteral("; next check in ") + duration(next);
    return QStringLiteral("\nLast update check\n  ") + line + QLatin1Char('\n');
}

QString tasksSection(const QJsonObject &document)
{
    const QJsonArray tasks = document.value(QStringLiteral("tasks")).toArray();
    if (tasks.isEmpty())
        return QStringLiteral("\nTasks: none\n");
    QList<QStringList> rows;
    rows << QStringList {QStringLiteral("TASK"),  QStringLiteral("APP"), QStringLiteral("ORIGIN"),
                         QStringLiteral("STATE"), QStringLiteral("PID"), QStringLiteral("AGE")};
    for (const QJsonValue &value : tasks) {
        const QJsonObject task = value.toObject();
        const QString origin = visible(task.value(QStringLiteral("origin")));
        const qint64 pid = qint64(task.value(QStringLiteral("pid")).toDouble());
        rows << QStringList {visible(task.value(QStringLiteral("taskId"))),
                             visible(task.value(QStringLiteral("app"))),
                             origin.isEmpty() ? QStringLiteral("(native tool)") : origin,
                             visible(task.value(QStringLiteral("state"))),
                             pid > 0 ? QString::number(pid) : QStringLiteral("-"),
                             duration(qint64(task.value(QStringLiteral("ageSeconds")).toDouble()))};
    }
    return QStringLiteral("\nTasks (%1)\n").arg(tasks.size()) + table(rows, QStringLiteral("  "));
}

QString refusalsSection(const QJsonObject &document)
{
    const QJsonArray refusals = document.value(QStringLiteral("refusals")).toArray();
    if (refusals.isEmpty())
        return QStringLiteral("\nLast refused requests: none\n");
    QList<QStringList> rows;
    for (const QJsonValue &value : refusals) {
        const QJsonObject refusal = value.toObject();
        QString what = visible(refusal.value(QStringLiteral("method")));
        what = what.isEmpty() ? QStringLiteral("a connection")
                              : what + QLatin1Char(' ') + visible(refusal.value(QStringLiteral("path")));
        const QString origin = visible(refusal.value(QStringLiteral("origin")));
        if (!origin.isEmpty())
            what += QStringLiteral(" from ") + origin;
        what += QStringLiteral(": ") + visible(refusal.value(QStringLiteral("reason")));
        const int count = refusal.value(QStringLiteral("count")).toInt(1);
        if (count > 1)
            what += QStringLiteral(" (%1 times)").arg(count);
        rows << QStringList {localTime(refusal.value(QStringLiteral("time"))),
                             visible(refusal.value(QStringLiteral("kind"))), what};
    }
    return QStringLiteral("\nLast refused requests (%1, the newest last)\n").arg(refusals.size())
        + table(rows, QStringLiteral("  "));
}

} // namespace

QString text(const QJsonObject &document)
{
    return QStringLiteral("Kestrovia Helper %1 (build %2) is running.\n\n")
               .arg(visible(document.value(QStringLiteral("version"))),
                    visible(document.value(QStringLiteral("build"))))
        + processSection(document) + settingsSection(document) + updateSection(document) + tasksSection(document)
        + refusalsSection(document);
}

QString duration(qint64 seconds)
{
    seconds = std::max<qint64>(seconds, 0);
    const qint64 minutes = seconds / 60;
    const qint64 hours = minutes / 60;
    const qint64 days = hours / 24;
    if (days > 0)
        return QStringLiteral("%1 d %2 h").arg(days).arg(hours % 24);
    if (hours > 0)
        return QStringLiteral("%1 h %2 min").arg(hours).arg(minutes % 60, 2, 10, QLatin1Char('0'));
    if (minutes > 0)
        return QStringLiteral("%1 min %2 s").arg(minutes).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 s").arg(seconds);
}

} // namespace KesHelper::StatusReport
