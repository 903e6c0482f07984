#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include "controlpanelconfig.h"
#include "httpconnection.h"
#include "originpolicy.h"
#include "platform.h"
#include "portrange.h"
#include "refusallog.h"
#include "staticfileservice.h"

namespace KesHelper {

class ApiRequestState;
class ApiServer;
class HttpConnection;
struct HttpRequest;

// The local API in its own thread: listens on the first free port of its range, routes each
// request, answers at once or hands it to the application object and answers the held
// connection as soon as the reply arrives.
class ApiWorker final : public QObject
{
    Q_OBJECT

public:
    // At most this many launches, and apart from them this many short requests (heartbeats, task
    // status, diagnostics and stops), wait for the application object at any time: a slow launch
    // never keeps a heartbeat out.
    static constexpr int maximumPendingLaunches = 5;
    static constexpr int maximumPendingShortRequests = 5;
    static constexpr int maximumRequestId = 65535;

    // The helper's own waits unless the composition root or a test hands in others.
    struct Limits
    {
        HttpConnection::Limits connection;
        int maximumConnections = 400; // open at once (ApiServer)
        int portRetryMs = Timings().portRetry; // the next try of the port range after none was free
        int refusalLogMs = Timings().refusalLogInterval; // one line per kind of refusal in this time
        // The lower clamp of an update interval the control panel saves.
        int minimumUpdateIntervalSeconds = Timings().minimumUpdateIntervalSeconds();
    };

    // Reads its configuration here (in the thread that creates it): the control panel switch,
    // the TLS certificate file and the port range.
    ApiWorker();
    explicit ApiWorker(const Limits &limits);
    ~ApiWorker() override;
    Q_DISABLE_COPY(ApiWorker)

signals:
    // args: each one as the program receives it (LaunchArguments); origin: the page's origin, empty
    // for a native tool.
    void launchRequest(int requestId, QString manifestUrl, QString app, QStringList args, QString taskId, int heartbeat,
                       QString origin);
    void heartbeatRequest(int requestId, QString taskId);
    void taskStatusRequest(int requestId, QString taskId, bool heartbeatRequested = false);
    void taskStopRequest(int requestId, QString taskId);
    // The application's part of the diagnostics document, a JSON object; the answer adds the API's.
    void diagnosticsRequest(int requestId);
    void settingsSaved();
    // The listener took a port: the control panel is at this address (when it is served).
    void listening(QUrl panelUrl);
    // The listener has given its port up (the session went behind another one, or stop).
    void listeningStopped();

public slots:
    // The application object's reply to a held request.
    void genericResponse(int requestId, int resultCode, QString resultText);
    void start();
    void stop();
    // Writes the answers of the held requests whose replies have arrived.
    void handleRequests();

private:
    // What became of a request: answered already, held until the application object replies, or
    // to be answered with the error page of an HTTP status.
    struct Outcome
    {
        enum Kind { Answered, Held, ErrorPage };
        Kind kind = Answered;
        int status = 0; // ErrorPage only

        static Outcome held() { return {Held, 0}; }
        static Outcome errorPage(int status) { return {ErrorPage, status}; }
    };

    void handleRequest(HttpConnection *connection, const HttpRequest &request);
    Outcome handleHeartbeat(HttpConnection *connection, const QByteArray &originValue, const QString &taskId);
    Outcome handleTaskStatus(HttpConnection *connection, const QByteArray &originValue, const QString &taskId,
                             bool heartbeatRequested);
    Outcome handleTaskStop(HttpConnection *connection, const QByteArray &originValue, const QString &taskId);
    Outcome handleLaunch(HttpConnection *connection, const OriginPolicy::Verdict &verdict, const HttpRequest &request);
    Outcome handleDiagnostics(HttpConnection *connection, const QByteArray &originValue);
    // Logs and keeps a request refused before any route.
    void refuseCaller(const HttpRequest &request, const OriginPolicy::Verdict &verdict);
    // The origin of the page that sent the request (its own origin for a page of the helper that
    // sent none), empty for a native tool.
    QString pageOrigin(const HttpRequest &request, const OriginPolicy::Verdict &verdict) const;
    // What the API thread knows of the helper's state: the listener, the allowlist, the last refusals.
    QJsonObject apiDiagnostics() const;
    QString diagnosticsDocument(const QString &applicationPart) const;
    void sendConfig(HttpConnection *connection, const QByteArray &originValue);
    void saveConfig(HttpConnection *connection, const QByteArray &originValue, const HttpRequest &request);
    int holdRequest(int kind, HttpConnection *connection, const QByteArray &originValue);
    bool admissionFull(int kind) const;
    void dropRequestOf(HttpConnection *connection);
    void listenOnFirstFreePort(bool firstRound);
    bool reserveIpv6Loopback(quint16 port, bool firstRound);
    void stopListening();
    static void reportPortHolder(const QString &address, const Platform::SocketOwner &owner, bool firstRound);

    ApiServer *m_server;
    StaticFileService m_staticFiles;
    OriginPolicy m_originPolicy;
    ControlPanelConfig::Listener m_listener;
    RefusalLog m_refusals;
    PortRange m_ports;
    bool m_crashDiagnostic;
    int m_minimumUpdateIntervalSeconds;
    int m_requestCounter = 0;
    QMap<int, ApiRequestState *> m_pendingRequests;
    QTimer m_portRetry;
    bool m_portErrorLogged = false;
    // Held while the server listens (Platform::reserveIpv6LoopbackPort).
    qintptr m_ipv6Reservation = -1;
};

} // namespace KesHelper
