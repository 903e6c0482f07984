#pragma once

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QUrl>
#include <QtTest>

#include <csignal>
#include <memory>

#include "helperprocess.h"
#include "rawhttpclient.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "testzip.h"

namespace HelperTest {

// A real helper (built with the test key) and a site that serves one signed package of shell
// scripts, each named by its application ("Stay" runs bin/stay.sh). Every script notes its process
// id in the helper's temporary folder, so that the fixture ends what the test left running.
class TaskFixture
{
public:
    // scripts: application name -> script text.
    [[nodiscard]] bool start(const QString &folder, const QMap<QString, QByteArray> &scripts, const QString &allowedOrigins,
                             const QString &timings = QString())
    {
        QList<ZipEntry> entries {ZipEntry::folder("bin/")};
        for (auto it = scripts.begin(); it != scripts.end(); ++it)
            entries.append(ZipEntry {"bin/" + it.key().toLower().toUtf8() + ".sh",
                                     "#!/bin/sh\necho $$ >> \"$TMPDIR/task-pids\"\n" + it.value(), 1, true});
        if (!writeZip(folder + QLatin1String("/tasks.zip"), entries))
            return false;
        const QByteArray package = readFile(folder + QLatin1String("/tasks.zip"));
        const QString md5 = QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Md5).toHex());
        const QString signature =
            QString::fromLatin1(signSha256(readFile(QStringLiteral(HELPER_TEST_PRIVATE_KEY)), package).toHex());
        QString apps;
        for (auto it = scripts.begin(); it != scripts.end(); ++it)
            apps += QStringLiteral("<app name=\"%1\"><target os=\"linux\"><url>tasks.zip</url><md5>%2</md5>"
                                   "<signature>%3</signature><archiveType>zip</archiveType>"
                                   "<executableName>bin/%4.sh</executableName></target></app>\n")
                        .arg(it.key(), md5, signature, it.key().toLower());
        m_routes.insert(QStringLiteral("/apps/manifest.xml"),
                        HttpResponse::ok("<?xml version=\"1.0\"?>\n<helper version=\"1.0\">\n" + apps.toUtf8() + "</helper>\n",
                                         "application/xml"));
        m_routes.insert(QStringLiteral("/apps/tasks.zip"), HttpResponse::ok(package, "application/zip"));
        site = std::make_unique<HttpServer>([this](const HttpRequest &request) {
            return m_routes.value(request.url().path(), HttpResponse::error(404, "Not Found", "no such file\n"));
        });
        if (!site->start())
            return false;
        helper = std::make_unique<HelperProcess>(folder + QLatin1String("/helper"));
        helper->setProgram(QStringLiteral(HELPER_TESTKEY_EXECUTABLE_PATH));
        helper->environment().insert(QStringLiteral("KESTROVIA_HELPER_ALLOWED_ORIGINS"), allowedOrigins);
        if (!timings.isEmpty())
            helper->environment().insert(QStringLiteral("KESTROVIA_HELPER_TIMINGS"),
                                         QString::fromLatin1(TestTimings::text()) + QLatin1Char(',') + timings);
        if (!helper->start())
            return false;
        port = helper->waitForListeningPort();
        return port != 0;
    }

    // Ends the programs the test started (they outlive the helper), then the helper.
    void stop()
    {
        if (!helper)
            return;
        for (const QByteArray &line : readFile(helper->root() + QLatin1String("/tmp/task-pids")).split('\n')) {
            if (line.toLongLong() > 0)
                ::kill(pid_t(line.toLongLong()), SIGKILL);
        }
        (void)helper->stop(SIGTERM);
        helper.reset();
    }

    // Another document of the site, such as a manifest whose answer stalls.
    void setRoute(const QString &path, const HttpResponse &response) { m_routes.insert(path, response); }
    QByteArray manifestXml() const { return m_routes.value(QStringLiteral("/apps/manifest.xml")).body; }

    // The helper's own origin: its control panel's pages.
    QByteArray ownOrigin() const { return "http://127.0.0.1:" + QByteArray::number(port); }

    ParsedResponse request(const QByteArray &method, const QByteArray &target, const QByteArray &headers,
                           const QByteArray &body = QByteArray()) const
    {
        QByteArray head = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n"
            + headers + "Connection: close\r\n";
        if (method != "GET")
            head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                + QByteArray::number(body.size()) + "\r\n";
        return ParsedResponse::parse(RawHttpClient::exchange(port, head + "\r\n" + body, 30000));
    }

    ParsedResponse launch(const QByteArray &headers, const QString &app, const QString &taskId, int heartbeat = 0,
                          const QByteArray &arguments = QByteArray()) const
    {
        return ParsedResponse::parse(RawHttpClient::exchange(port, launchRequest(headers, app, taskId, heartbeat, arguments), 30000));
    }

    QByteArray launchRequest(const QByteArray &headers, const QString &app, const QString &taskId, int heartbeat = 0,
                             const QByteArray &arguments = QByteArray(),
                             const QString &manifest = QStringLiteral("/apps/manifest.xml")) const
    {
        const QByteArray url = QUrl::toPercentEncoding(site->url(manifest).toString());
        const QByteArray body = "url=" + url + "&app=" + app.toUtf8() + "&taskId=" + QUrl::toPercentEncoding(taskId)
            + "&heartbeat=" + QByteArray::number(heartbeat) + (arguments.isEmpty() ? QByteArray() : "&" + arguments);
        return "POST /api/v1/launch HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n" + headers
            + "Connection: close\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    QJsonObject status(const QString &taskId, const QByteArray &headers = nativeToolHeader) const
    {
        const ParsedResponse answer = request("GET", "/api/v1/tasks/" + QUrl::toPercentEncoding(taskId), headers);
        return answer.status == 200 ? QJsonDocument::fromJson(answer.body).object() : QJsonObject();
    }

    std::unique_ptr<HttpServer> site;
    std::unique_ptr<HelperProcess> helper;
    quint16 port = 0;

private:
    QMap<QString, HttpResponse> m_routes;
};

} // namespace HelperTest
