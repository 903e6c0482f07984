#pragma once

#include <QList>
#include <QString>

#include "appcastupdate.h"

namespace KesHelper {

// Process-wide state of the self-update: the updates found by the last successful check, plus
// facts about the user's system reported to servers. Used from the main thread only.
class ApplicationContext final
{
public:
    static ApplicationContext &instance();

    QList<AppcastUpdate> pendingUpdates() const { return m_pendingUpdates; }
    void clearPendingUpdates() { m_pendingUpdates.clear(); }
    void addPendingUpdate(const AppcastUpdate &update) { m_pendingUpdates.append(update); }

    // The system locale's name, such as de_DE.
    QString language() const;
    QString operatingSystemName() const;

private:
    ApplicationContext() = default;
    Q_DISABLE_COPY(ApplicationContext)

    QList<AppcastUpdate> m_pendingUpdates;
};

} // namespace KesHelper
