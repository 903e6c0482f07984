#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace KesHelper {

class FormVariables;

// The control panel's configuration: the document with the four settings, the log location, the
// panel's labels in the user's language and what the panel shows of the running helper (its
// address, the allowed sites, the kind of installation, the values the administrator locked);
// and the save of the four settings from a form.
class ControlPanelConfig final
{
public:
    // The translation context of the panel's labels.
    static constexpr const char *translationContext = "KesHelper::ApiWorker";

    // The listener as the panel describes it.
    struct Listener
    {
        quint16 port = 0;
        bool tls = false;
        // The name the panel is opened at (ApiServer::ownHostName).
        QString host = QStringLiteral("127.0.0.1");
        // The allowlist in force since the listener started (spaces or commas between entries).
        QString allowedOrigins;
        // The panel's own pages are served (config/disableControlPanel off at the start).
        bool controlPanelServed = true;

        QUrl panelUrl() const;
    };

    static QByteArray document(const Listener &listener);
    // Stores the four settings (a field left out resets its setting; a value the policy locks
    // stays as it is) and applies the log level. An update interval is clamped to at least
    // minimumUpdateIntervalSeconds.
    static void save(const FormVariables &form, int minimumUpdateIntervalSeconds);
};

} // namespace KesHelper
