#include "apiworker.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include "apireply.h"
#include "apiresponses.h"
#include "apirouter.h"
#include "apiserver.h"
#include "controlpanelconfig.h"
#include "formvariables.h"
#include "httpconnection.h"
#include "launcharguments.h"
#include "logger.h"
#include "platform.h"
#include "settings.h"

namespace KesHelper {

namespace {

bool wantsDisabledControlPanel()
{
    const bool disabled = Settings().disableControlPanel();
    if (disabled)
        logDebug() << "Control panel is offline";
    return disabled;
}

} // namespace

ApiWorker::ApiWorker()
    : ApiWorker(Limits())
{
}

ApiWorker::ApiWorker(const Limits &limits)
    : m_server(new ApiServer(this))
    , m_staticFiles(QStringLiteral("www"), wantsDisabledControlPanel())
    , m_refusals(limits.refusalLogMs)
    , m_ports(PortRange::fromEnvironment())
    , m_crashDiagnostic(Settings().crashDiagnostic())
    , m_keepAlive(this)
    , m_portRetry(this)
{
    m_server->setLimits(limits.connection);
    m_server->setMaximumConnections(limits.maximumConnections);
    m_portRetry.setSingleShot(true);
    m_portRetry.setInterval(limits.portRetryMs);
    connect(&m_portRetry, &QTimer::timeout, this, [this] { listenOnFirstFreePort(false); });
    // One timer for every stream, running only while there are streams.
    m_keepAlive.setInterval(limits.keepAliveMs);
    m_keepAlive.setTimerType(Qt::CoarseTimer);
    connect(&m_keepAlive, &QTimer::timeout, this, &ApiWorker::sendKeepAlives);
    m_server->setRequestHandler([this](HttpConnection *connection, const HttpRequest &request) {
        handleRequest(connection, request);
    });
    connect(m_server, &ApiServer::connectionClosed, this, &ApiWorker::dropRequestOf);
    m_server->setRefusalLog(&m_refusals);
    const QString certificateFile = Settings().tlsCertificateFile();
    if (!certificateFile.isEmpty())
        m_server->loadTlsCertificateFile(certificateFile);
    m_listener.tls = m_server->isTls();
    m_listener.host = m_server->ownHostName();
    m_listener.controlPanelServed = !m_staticFiles.isHidden();
}

ApiWorker::~ApiWorker()
{
    disconnect(m_server, nullptr, this, nullptr);
    stopListening();
    m_server->closeAllConnections();
    const auto held = m_held.values();
    for (const auto &request : held)
        request->connectionClosed();
}

void ApiWorker::start()
{
    if (m_server->isListening())
        return;
    // Read at each start, so a restart picks up a changed allowlist.
    m_listener.allowedOrigins = Settings().allowedOrigins();
    m_originPolicy = OriginPolicy(m_listener.allowedOrigins, m_server->certificateNames(), m_server->isTls());
    m_server->setAllowRootPeers(Settings().allowRootPeers());
    m_portRetry.stop();
    listenOnFirstFreePort(true);
}

// Tries the ports in order; when none is free, again after a while until one is. The log tells
// the first round's attempts, one error for the whole time without a port, and the port found:
// the attempts of every further round only at debug level.
void ApiWorker::listenOnFirstFreePort(bool firstRound)
{
    for (int port = m_ports.first; port <= m_ports.last; ++port) {
        const QString address = QStringLiteral("127.0.0.1:%1").arg(port);
        if (firstRound)
            logInfo() << "Trying port" << address;
        else
            logDebug() << "Trying port" << address;
        if (m_server->listen(QHostAddress::LocalHost, quint16(port))) {
            if (!reserveIpv6Loopback(quint16(port), firstRound)) {
                m_server->close();
                continue;
            }
            m_originPolicy.setListeningPort(quint16(port));
            m_listener.port = quint16(port);
            logInfo() << "Listening on port" << address;
            m_portErrorLogged = false;
            emit listening(m_listener.panelUrl());
            return;
        }
        if (m_server->serverError() == QAbstractSocket::AddressInUseError)
            reportPortHolder(address, Platform::listeningPortOwner(quint16(port)), firstRound);
    }
    if (!m_portErrorLogged)
        logError() << QStringLiteral("No port of 127.0.0.1:%1..%2 is free -- trying again every")
                          .arg(m_ports.first)
                          .arg(m_ports.last)
                   << QString::number(m_portRetry.interval() / 1000.0) << "s";
    m_portErrorLogged = true;
    m_portRetry.start();
}

// Another user's program on a port of the range receives the requests of pages that try that port
// first: their manifest URLs, arguments and task ids.
void ApiWorker::reportPortHolder(const QString &address, const Platform::SocketOwner &owner, bool firstRound)
{
    if (owner.kind != Platform::SocketOwner::OtherUser && owner.kind != Platform::SocketOwner::Root)
        return;
    LogLine line(firstRound ? LogWarn : LogDebug);
    line << QStringLiteral("Port %1 is held by another user: uid").arg(address) << QString::number(owner.userId);
}

// Browsers try ::1 first for "localhost": a server of another user there would receive what pages
// and the control panel opened as http(s)://localhost:<port> send. A port where something listens
// on [::1] is passed over like a taken one. A socket there that does not listen accepts no
// connection, so clients are refused and go on to 127.0.0.1: the port is kept then, without the
// reservation (another user who only binds [::1] must not keep the helper off every port). Without
// IPv6 there is nothing to keep.
bool ApiWorker::reserveIpv6Loopback(quint16 port, bool firstRound)
{
    const Platform::PortReservation reservation = Platform::reserveIpv6LoopbackPort(port);
    const QString address = QStringLiteral("[::1]:%1").arg(port);
    switch (reservation.result) {
    case Platform::PortReservation::Reserved:
        m_ipv6Reservation = reservation.socket;
        return true;
    case Platform::PortReservation::NoIpv6:
        return true;
    case Platform::PortReservation::Failed:
        logWarn() << "Cannot keep other programs off" << address << "--" << reservation.error;
        return true;
    case Platform::PortReservation::InUse:
        break;
    }
    bool listening = false;
    const Platform::SocketOwner owner = Platform::ipv6LoopbackPortOwner(port, &listening);
    if (owner.kind == Platform::SocketOwner::OtherUser || owner.kind == Platform::SocketOwner::Root) {
        reportPortHolder(address, owner, firstRound);
    } else {
        LogLine line(firstRound ? LogInfo : LogDebug);
        line << "Port" << address << "is in use";
    }
    return !listening;
}

void ApiWorker::stopListening()
{
    m_listener.port = 0;
    m_server->close();
    Platform::closeSocket(m_ipv6Reservation);
    m_ipv6Reservation = -1;
}

void ApiWorker::stop()
{
    const bool wasListening = m_server->isListening();
    m_portRetry.stop();
    m_portErrorLogged = false;
    stopListening();
    m_server->closeAllConnections();
    if (wasListening)
        emit listeningStopped();
}

bool ApiWorker::admissionFull(ApiHeldRequest::Kind kind) const
{
    return kind == ApiHeldRequest::Kind::Launch ? m_waitingLaunches >= maximumPendingLaunches
                                                : m_waitingShortRequests >= maximumPendingShortRequests;
}

void ApiWorker::handleRequest(HttpConnection *connection, const HttpRequest &request)
{
    const OriginPolicy::Verdict verdict = m_originPolicy.check(request);
    const ApiRoute route = ApiRouter::route(request, m_crashDiagnostic);
    if (!verdict.allowed()) {
        refuseCaller(request, verdict);
        connection->respond(ApiResponses::forbidden());
        return;
    }
    // Preflights do nothing, so only the other requests under /api need more than an allowed caller.
    // The version only tells a caller what it talks to: a tool that did not name itself may read it.
    const bool usesApi = route.api && route.kind != ApiRoute::Preflight;
    const bool unnamedClient = verdict.caller == OriginPolicy::Caller::UnnamedClient && !verdict.navigation;
    if (usesApi && !verdict.mayUseApi() && !(unnamedClient && route.kind == ApiRoute::Version)) {
        if (verdict.navigation)
            m_refusals.refuse(request, QStringLiteral("navigation"),
                              QStringLiteral("a browser navigation never uses the API"));
        else
            m_refusals.refuse(request, QStringLiteral("no Fetch Metadata"),
                              QStringLiteral("no Fetch Metadata and no X-Kestrovia-Client header"));
        connection->respond(ApiResponses::forbidden());
        return;
    }
    const QByteArray &origin = verdict.originValue;
    Outcome outcome;
    switch (route.kind) {
    case ApiRoute::Preflight:
        connection->respond(ApiResponses::preflight(origin));
        break;
    case ApiRoute::MethodNotAllowed:
        outcome = Outcome::errorPage(405);
        break;
    case ApiRoute::InternalError:
        outcome = Outcome::errorPage(500);
        break;
    case ApiRoute::NotFound:
        outcome = Outcome::errorPage(404);
        break;
    case ApiRoute::StaticFile:
        connection->respond(m_staticFiles.respond(request.path));
        break;
    case ApiRoute::Version:
        connection->respond(ApiResponses::versionDocument(origin));
        break;
    case ApiRoute::Heartbeat:
        outcome = handleHeartbeat(connection, origin, {route.taskId, taskScope(request, verdict)});
        break;
    case ApiRoute::TaskStatus:
        outcome = handleTaskStatus(connection, origin,
                                   {route.taskId, taskScope(request, verdict), route.heartbeatRequested});
        break;
    case ApiRoute::TaskStop:
        outcome = handleTaskStop(connection, origin, {route.taskId, taskScope(request, verdict)});
        break;
    case ApiRoute::TaskEvents:
        outcome = handleTaskEvents(connection, origin, {route.taskId, taskScope(request, verdict)}, request);
        break;
    case ApiRoute::ReadConfig:
        sendConfig(connection, origin);
        break;
    case ApiRoute::SaveConfig:
        if (!verdict.maySaveSettings()) {
            m_refusals.refuse(request, QStringLiteral("settings"),
                              QStringLiteral("only the helper's own pages and native tools may save settings"));
            connection->respond(ApiResponses::forbidden());
            break;
        }
        saveConfig(connection, origin, request);
        break;
    case ApiRoute::Launch:
        outcome = handleLaunch(connection, verdict, request);
        break;
    case ApiRoute::Diagnostics:
        // Another site's page would learn the other sites' tasks and refusals, and the settings.
        if (!verdict.mayReadDiagnostics()) {
            m_refusals.refuse(request, QStringLiteral("diagnostics"),
                              QStringLiteral("only the helper's own pages and native tools may read diagnostics"));
            connection->respond(ApiResponses::forbidden());
            break;
        }
        outcome = handleDiagnostics(connection, origin);
        break;
    case ApiRoute::Crash:
        logInfo() << "Crashing on purpose as asked by the crash diagnostic";
        Platform::crashOnPurpose();
    }
    if (outcome.kind == Outcome::ErrorPage)
        connection->respond(ApiResponses::errorPage(outcome.status, origin));
}

void ApiWorker::refuseCaller(const HttpRequest &request, const OriginPolicy::Verdict &verdict)
{
    switch (verdict.refusal) {
    case OriginPolicy::Refusal::ForeignHost:
        m_refusals.refuse(request, QStringLiteral("host"),
                          QStringLiteral("Host %1 is no name of this helper").arg(QString::fromUtf8(request.header("Host"))));
        break;
    case OriginPolicy::Refusal::ForeignOrigin:
        m_refusals.refuse(request, QStringLiteral("origin"), QStringLiteral("origin not allowed"));
        break;
    case OriginPolicy::Refusal::CrossSite:
        m_refusals.refuse(request, QStringLiteral("cross-site"),
                          QStringLiteral("Sec-Fetch-Site %1 without Origin")
                              .arg(QString::fromUtf8(request.header("Sec-Fetch-Site"))));
        break;
    case OriginPolicy::Refusal::None:
        break;
    }
}

QString ApiWorker::pageOrigin(const HttpRequest &request, const OriginPolicy::Verdict &verdict) const
{
    if (verdict.caller == OriginPolicy::Caller::SameOrigin)
        return (m_server->isTls() ? QLatin1String("https://") : QLatin1String("http://"))
            + QString::fromUtf8(request.header("Host")).toLower();
    return verdict.caller == OriginPolicy::Caller::NativeTool ? QString() : QString::fromUtf8(verdict.originValue);
}

TaskScope ApiWorker::taskScope(const HttpRequest &request, const OriginPolicy::Verdict &verdict) const
{
    if (verdict.maySaveSettings())
        return TaskScope::all();
    return {pageOrigin(request, verdict), false};
}

ApiReply ApiWorker::holdRequest(ApiHeldRequest::Kind kind, HttpConnection *connection, const QByteArray &originValue,
                               bool streamRequest)
{
    if (++m_requestCounter > maximumRequestId)
        m_requestCounter = 1;
    std::shared_ptr<ApiHeldRequest> request =
        ApiHeldRequest::create(kind, m_requestCounter, connection, originValue, streamRequest);
    if (kind == ApiHeldRequest::Kind::Launch)
        ++m_waitingLaunches;
    else
        ++m_waitingShortRequests;
    if (streamRequest)
        ++m_streams;
    connect(request.get(), &ApiHeldRequest::released, this, &ApiWorker::released);
    connect(request.get(), &ApiHeldRequest::streamEnded, this, &ApiWorker::streamEnded);
    m_held.insert(connection, request);
    return ApiReply(request);
}

void ApiWorker::released(ApiHeldRequest *request)
{
    if (request->kind() == ApiHeldRequest::Kind::Launch)
        --m_waitingLaunches;
    else
        --m_waitingShortRequests;
    if (request->isStreaming()) {
        if (!m_keepAlive.isActive())
            m_keepAlive.start();
        return;
    }
    // A stream that never began (refused, or its connection gone) is no stream.
    if (request->isStreamRequest())
        --m_streams;
    forget(request);
}

void ApiWorker::streamEnded(ApiHeldRequest *request)
{
    --m_streams;
    forget(request);
    if (m_streams == 0)
        m_keepAlive.stop();
}

void ApiWorker::forget(ApiHeldRequest *request)
{
    for (auto it = m_held.begin(); it != m_held.end(); ++it) {
        if (it.value().get() == request) {
            m_held.erase(it);
            return;
        }
    }
}

void ApiWorker::sendKeepAlives()
{
    const QByteArray comment = ApiResponses::serverSentComment();
    for (const auto &request : qAsConst(m_held)) {
        if (request->isStreaming())
            request->sendChunk(comment);
    }
}

ApiWorker::Outcome ApiWorker::handleHeartbeat(HttpConnection *connection, const QByteArray &originValue,
                                              const TaskRequest &request)
{
    if (admissionFull(ApiHeldRequest::Kind::Short)) {
        logError() << "Too many requests queued -- rejecting with 429";
        return Outcome::errorPage(429);
    }
    logDebug() << "Heartbeat requested";
    const ApiReply reply = holdRequest(ApiHeldRequest::Kind::Short, connection, originValue);
    toBackend([request, reply](ApiBackend &backend) { backend.heartbeat(request, reply); });
    return Outcome::held();
}

ApiWorker::Outcome ApiWorker::handleTaskStatus(HttpConnection *connection, const QByteArray &originValue,
                                               const TaskRequest &request)
{
    if (admissionFull(ApiHeldRequest::Kind::Short)) {
        logError() << "Too many requests queued -- rejecting with 503";
        return Outcome::errorPage(503);
    }
    logDebug() << "Task status requested";
    const ApiReply reply = holdRequest(ApiHeldRequest::Kind::Short, connection, originValue);
    if (request.taskId.isEmpty())
        toBackend([scope = request.scope, reply](ApiBackend &backend) { backend.taskList(scope, reply); });
    else
        toBackend([request, reply](ApiBackend &backend) { backend.taskStatus(request, reply); });
    return Outcome::held();
}

ApiWorker::Outcome ApiWorker::handleTaskStop(HttpConnection *connection, const QByteArray &originValue,
                                             const TaskRequest &request)
{
    if (admissionFull(ApiHeldRequest::Kind::Short)) {
        logError() << "Too many requests queued -- rejecting with 503";
        return Outcome::errorPage(503);
    }
    logDebug() << "Task stop requested";
    const ApiReply reply = holdRequest(ApiHeldRequest::Kind::Short, connection, originValue);
    toBackend([request, reply](ApiBackend &backend) { backend.taskStop(request, reply); });
    return Outcome::held();
}

ApiWorker::Outcome ApiWorker::handleTaskEvents(HttpConnection *connection, const QByteArray &originValue,
                                               TaskEventsRequest request, const HttpRequest &httpRequest)
{
    if (admissionFull(ApiHeldRequest::Kind::Short)) {
        logError() << "Too many requests queued -- rejecting with 503";
        return Outcome::errorPage(503);
    }
    if (m_streams >= maximumStreams) {
        logError() << "Too many event streams open -- rejecting with 429";
        return Outcome::errorPage(429);
    }
    // EventSource sends the id of the last event it had when it connects again.
    bool isNumber = false;
    const qint64 lastEventId = httpRequest.header("Last-Event-ID").trimmed().toLongLong(&isNumber);
    request.lastEventId = isNumber && lastEventId >= 0 ? lastEventId : -1;
    logDebug() << "Task events requested";
    const ApiReply reply = holdRequest(ApiHeldRequest::Kind::Short, connection, originValue, true);
    toBackend([request, reply](ApiBackend &backend) { backend.taskEvents(request, reply); });
    return Outcome::held();
}

ApiWorker::Outcome ApiWorker::handleLaunch(HttpConnection *connection, const OriginPolicy::Verdict &verdict,
                                           const HttpRequest &request)
{
    if (admissionFull(ApiHeldRequest::Kind::Launch)) {
        logError() << "Too many launch requests queued -- rejecting with 429";
        return Outcome::errorPage(429);
    }
    logInfo() << "Launch requested from threadId:" << currentThreadIdForLog();
    const FormVariables form(request);
    const LaunchArguments args = LaunchArguments::read(form);
    if (args.isRefused()) {
        // Nothing is fetched or started for a command line that the program would not get as sent.
        logError() << "Launch refused:" << args.refusalText();
        connection->respond(
            ApiResponses::launchAnswer({LaunchArguments::refusalCode, args.refusalText()}, verdict.originValue));
        return Outcome();
    }
    LaunchRequest launch;
    launch.app = form.value("app");
    launch.manifestUrl = form.value("url");
    launch.args = args.arguments();
    launch.taskId = form.value("taskId");
    launch.heartbeat = std::max(form.value("heartbeat").toInt(), 0);
    if (launch.taskId.isEmpty())
        launch.taskId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    launch.origin = pageOrigin(request, verdict);
    const ApiReply reply = holdRequest(ApiHeldRequest::Kind::Launch, connection, verdict.originValue);
    // Who asked: support looks for the launches of a page by its origin.
    const QString caller = launch.origin.isEmpty()
        ? QLatin1String("native tool ") + QString::fromUtf8(request.header(OriginPolicy::clientHeader))
        : QLatin1String("origin ") + launch.origin;
    logInfo() << "(" << reply.requestId() << ") Launch of" << launch.app << "asked by" << caller;
    logInfo() << "emit launchRequest for requestId:" << reply.requestId();
    toBackend([launch, reply](ApiBackend &backend) { backend.launch(launch, reply); });
    return Outcome::held();
}

ApiWorker::Outcome ApiWorker::handleDiagnostics(HttpConnection *connection, const QByteArray &originValue)
{
    if (admissionFull(ApiHeldRequest::Kind::Short)) {
        logError() << "Too many requests queued -- rejecting with 503";
        return Outcome::errorPage(503);
    }
    logDebug() << "Diagnostics requested";
    const ApiReply reply = holdRequest(ApiHeldRequest::Kind::Short, connection, originValue);
    m_held.value(connection)->completeDiagnostics = [this](const QJsonObject &applicationPart) {
        return diagnosticsDocument(applicationPart);
    };
    toBackend([reply](ApiBackend &backend) { backend.diagnostics(reply); });
    return Outcome::held();
}

QJsonObject ApiWorker::apiDiagnostics() const
{
    QJsonObject listener;
    listener.insert(QStringLiteral("scheme"), m_server->isTls() ? QStringLiteral("https") : QStringLiteral("http"));
    listener.insert(QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    listener.insert(QStringLiteral("port"), int(m_listener.port));
    QJsonArray refusals;
    for (const RefusalLog::Record &record : m_refusals.recent()) {
        QJsonObject entry;
        entry.insert(QStringLiteral("time"), record.time.toString(Qt::ISODateWithMs));
        entry.insert(QStringLiteral("kind"), record.refusal.kind);
        entry.insert(QStringLiteral("method"), record.refusal.method);
        entry.insert(QStringLiteral("path"), record.refusal.path);
        entry.insert(QStringLiteral("origin"), QString::fromUtf8(record.refusal.origin));
        entry.insert(QStringLiteral("reason"), record.refusal.reason);
        entry.insert(QStringLiteral("count"), record.count);
        refusals.append(entry);
    }
    QJsonObject api;
    api.insert(QStringLiteral("listener"), listener);
    api.insert(QStringLiteral("allowedOrigins"), QJsonArray::fromStringList(m_originPolicy.allowedEntries()));
    api.insert(QStringLiteral("ignoredOrigins"), QJsonArray::fromStringList(m_originPolicy.ignoredEntries()));
    api.insert(QStringLiteral("refusals"), refusals);
    return api;
}

QByteArray ApiWorker::diagnosticsDocument(const QJsonObject &applicationPart) const
{
    QJsonObject document = applicationPart;
    const QJsonObject api = apiDiagnostics();
    for (auto it = api.begin(); it != api.end(); ++it)
        document.insert(it.key(), it.value());
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

void ApiWorker::sendConfig(HttpConnection *connection, const QByteArray &originValue)
{
    connection->respond(ApiResponses::json(originValue, ControlPanelConfig::document(m_listener), true));
}

void ApiWorker::saveConfig(HttpConnection *connection, const QByteArray &originValue, const HttpRequest &request)
{
    ControlPanelConfig::save(FormVariables(request));
    toBackend([](ApiBackend &backend) { backend.settingsSaved(); });
    sendConfig(connection, originValue);
}

void ApiWorker::dropRequestOf(HttpConnection *connection)
{
    // Its answer, when it comes, finds no connection and is dropped.
    if (const std::shared_ptr<ApiHeldRequest> request = m_held.value(connection))
        request->connectionClosed();
}

} // namespace KesHelper
