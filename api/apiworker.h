#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <memory>

#include "apibackend.h"
#include "apiheldrequest.h"
#include "apireply.h"
#include "controlpanelconfig.h"
#include "httpconnection.h"
#include "originpolicy.h"
#include "platform.h"
#include "portrange.h"
#include "refusallog.h"
#include "staticfileservice.h"

namespace KesHelper {

class ApiServer;
class HttpConnection;
struct HttpRequest;

// The local API in its own thread: listens on the first free port of its range, routes each
// request, answers at once or hands it to the backend with a reply object (ApiReply) through which
// the backend answers the held connection, once or, for an event stream, many times.
class ApiWorker final : public QObject
{
    Q_OBJECT

public:
    // At most this many launches, and apart from them this many short requests (heartbeats, task
    // status, diagnostics and stops), wait for the application object at any time: a slow launch
    // never keeps a heartbeat out.
    static constexpr int maximumPendingLaunches = 5;
    static constexpr int maximumPendingShortRequests = 5;
    // Event streams open at once, of all tasks (a task has a limit of its own, in the backend).
    static constexpr int maximumStreams = 64;
    // The numbers of held requests in the log's lines wrap after this.
    static constexpr int maximumRequestId = 65535;

    // The process's timings unless a test sets its own.
    struct Limits
    {
        HttpConnection::Limits connection;
        int maximumConnections = 400; // open at once (ApiServer)
        int portRetryMs = Timings::current().portRetry; // the next try of the port range after none was free
        int refusalLogMs = Timings::current().refusalLogInterval; // one line per kind of refusal in this time
        int keepAliveMs = Timings::current().eventKeepAlive; // a comment on every open event stream
    };


    // Reads its configuration here (in the thread that creates it): the control panel switch,
    // the TLS certificate file and the port range.
    ApiWorker();
    explicit ApiWorker(const Limits &limits);
    ~ApiWorker() override;
    Q_DISABLE_COPY(ApiWorker)

    // Before the worker moves to its thread: the backend, called in the thread of the context.
    void setBackend(ApiBackend *backend, QObject *context)
    {
        m_backend = backend;
        m_backendContext = context;
    }

signals:
    // The listener took a port: the control panel is at this address (when it is served).
    void listening(QUrl panelUrl);
    // The listener has given its port up (the session went behind another one, or stop).
    void listeningStopped();

public slots:
    void start();
    void stop();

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
    Outcome handleHeartbeat(HttpConnection *connection, const QByteArray &originValue, const TaskRequest &request);
    Outcome handleTaskStatus(HttpConnection *connection, const QByteArray &originValue, const TaskRequest &request);
    Outcome handleTaskStop(HttpConnection *connection, const QByteArray &originValue, const TaskRequest &request);
    Outcome handleTaskEvents(HttpConnection *connection, const QByteArray &originValue, TaskEventsRequest request,
                             const HttpRequest &httpRequest);
    Outcome handleLaunch(HttpConnection *connection, const OriginPolicy::Verdict &verdict, const HttpRequest &request);
    Outcome handleDiagnostics(HttpConnection *connection, const QByteArray &originValue);
    // Logs and keeps a request refused before any route.
    void refuseCaller(const HttpRequest &request, const OriginPolicy::Verdict &verdict);
    // The origin of the page that sent the request (its own origin for a page of the helper that
    // sent none), empty for a native tool.
    QString pageOrigin(const HttpRequest &request, const OriginPolicy::Verdict &verdict) const;
    // The tasks the caller may see: its origin's, or every task for a native tool and the helper's own pages.
    TaskScope taskScope(const HttpRequest &request, const OriginPolicy::Verdict &verdict) const;
    // What the API thread knows of the helper's state: the listener, the allowlist, the last refusals.
    QJsonObject apiDiagnostics() const;
    QByteArray diagnosticsDocument(const QJsonObject &applicationPart) const;
    void sendConfig(HttpConnection *connection, const QByteArray &originValue);
    void saveConfig(HttpConnection *connection, const QByteArray &originValue, const HttpRequest &request);
    // The request waits for the backend on its connection until the reply answers it.
    ApiReply holdRequest(ApiHeldRequest::Kind kind, HttpConnection *connection, const QByteArray &originValue,
                         bool streamRequest = false);
    void forget(ApiHeldRequest *request);
    bool admissionFull(ApiHeldRequest::Kind kind) const;
    void released(ApiHeldRequest *request);
    void streamEnded(ApiHeldRequest *request);
    void dropRequestOf(HttpConnection *connection);
    void sendKeepAlives();
    // A queued call of the backend in its thread.
    template <typename Call>
    void toBackend(Call call)
    {
        if (m_backend)
            QMetaObject::invokeMethod(
                m_backendContext, [backend = m_backend, call] { call(*backend); }, Qt::QueuedConnection);
    }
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
    ApiBackend *m_backend = nullptr;
    QObject *m_backendContext = nullptr;
    int m_requestCounter = 0;
    // The request each connection waits with for the backend, or the stream it carries.
    QHash<HttpConnection *, std::shared_ptr<ApiHeldRequest>> m_held;
    int m_waitingLaunches = 0;
    int m_waitingShortRequests = 0;
    int m_streams = 0; // begun or asked for
    QTimer m_keepAlive;
    QTimer m_portRetry;
    bool m_portErrorLogged = false;
    // Held while the server listens (Platform::reserveIpv6LoopbackPort).
    qintptr m_ipv6Reservation = -1;
};

} // namespace KesHelper
