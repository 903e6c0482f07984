#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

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
    // status and stops), wait for the application object at any time: a slow launch never keeps a
    // heartbeat out.
    static constexpr int maximumPendingLaunches = 5;
    static constexpr int maximumPendingShortRequests = 5;
    static constexpr int maximumRequestId = 65535;

    // The process's timings unless a test sets its own.
    struct Limits
    {
        HttpConnection::Limits connection;
        int maximumConnections = 400; // open at once (ApiServer)
        int portRetryMs = Timings::current().portRetry; // the next try of the port range after none was free
        int refusalLogMs = Timings::current().refusalLogInterval; // one line per kind of refusal in this time
    };

    // Reads its configuration here (in the thread that creates it): the control panel switch,
    // the TLS certificate file and the port range.
    ApiWorker();
    explicit ApiWorker(const Limits &limits);
    ~ApiWorker() override;
    Q_DISABLE_COPY(ApiWorker)

signals:
    // args: each one as the program receives it (LaunchArguments).
    void launchRequest(int requestId, QString manifestUrl, QString app, QStringList args, QString taskId, int heartbeat);
    void heartbeatRequest(int requestId, QString taskId);
    void taskStatusRequest(int requestId, QString taskId, bool heartbeatRequested = false);
    void taskStopRequest(int requestId, QString taskId);
    void settingsSaved();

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
    Outcome handleLaunch(HttpConnection *connection, const QByteArray &originValue, const HttpRequest &request);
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
    RefusalLog m_refusals;
    PortRange m_ports;
    bool m_crashDiagnostic;
    int m_requestCounter = 0;
    QMap<int, ApiRequestState *> m_pendingRequests;
    QTimer m_portRetry;
    bool m_portErrorLogged = false;
    // Held while the server listens (Platform::reserveIpv6LoopbackPort).
    qintptr m_ipv6Reservation = -1;
};

} // namespace KesHelper
