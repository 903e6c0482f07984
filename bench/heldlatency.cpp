// Round-trip latency of a held request whose reply comes back at once: the API in its thread, a
// stand-in application object answering in the main thread, and a blocking client in a thread of
// its own sending GET /api/v1/tasks/x/heartbeat on one kept-alive connection. The immediate
// version document on the same connection is the baseline.
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "apicontroller.h"
#include "logger.h"
#include "paths.h"
#include "standinapplication.h"

namespace {

using Clock = std::chrono::steady_clock;

quint16 listeningPort()
{
    QFile file(KesHelper::logFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const auto match = QRegularExpression(QStringLiteral("Listening on port 127\\.0\\.0\\.1:(\\d+) "))
                           .match(QString::fromUtf8(file.readAll()));
    return quint16(match.captured(1).toUInt());
}

// Sends the request and reads up to the end of its chunked answer; false on any failure.
bool roundTrip(int socket, const std::string &request)
{
    if (::send(socket, request.data(), request.size(), 0) != ssize_t(request.size()))
        return false;
    std::string answer;
    char buffer[4096];
    while (answer.size() < 5 || answer.compare(answer.size() - 5, 5, "0\r\n\r\n") != 0) {
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        answer.append(buffer, size_t(got));
    }
    return answer.compare(0, 15, "HTTP/1.1 200 OK") == 0;
}

struct Figures
{
    double p50 = 0;
    double p99 = 0;
    double mean = 0;
};

Figures measure(quint16 port, const std::string &request, int count)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Figures figures;
    if (::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return figures;
    std::vector<double> micros;
    for (int i = 0; i < count + 200; ++i) {
        const auto start = Clock::now();
        if (!roundTrip(socket, request))
            break;
        if (i >= 200) // warm-up
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(socket);
    if (micros.empty())
        return figures;
    std::sort(micros.begin(), micros.end());
    figures.p50 = micros[micros.size() / 2];
    figures.p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    for (double value : micros)
        figures.mean += value;
    figures.mean /= double(micros.size());
    return figures;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrovia"));
    QCoreApplication::setApplicationName(QStringLiteral("Helper"));
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(100, atoi(argv[1])) : 20000;

    StandInApplication standIn;
    KesHelper::ApiController controller(&standIn);
    controller.start();
    quint16 port = 0;
    for (int i = 0; i < 200 && !port; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
        port = listeningPort();
    }
    if (!port) {
        std::fprintf(stderr, "The API did not start listening\n");
        return 1;
    }

    int exitCode = 0;
    std::thread client([&] {
        // A native tool names itself, for the version too, so that both requests are alike.
        const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kestrovia-Client: helper-bench\r\n\r\n";
        const Figures held = measure(port, "GET /api/v1/tasks/x/heartbeat" + head, count);
        const Figures immediate = measure(port, "GET /api/v1/version" + head, count);
        std::printf("Round trips on one kept-alive connection over loopback, %d requests each (microseconds)\n", count);
        std::printf("%-46s %10s %10s %10s\n", "request", "p50", "p99", "mean");
        std::printf("%-46s %10.1f %10.1f %10.1f\n", "held heartbeat, answered at once", held.p50, held.p99, held.mean);
        std::printf("%-46s %10.1f %10.1f %10.1f\n", "version document (answered by the API thread)", immediate.p50,
                    immediate.p99, immediate.mean);
        std::printf("goal: held p50 under 2000 us (a 200 ms poll would add up to 200000 us): %s\n",
                    held.p50 > 0 && held.p50 < 2000 ? "met" : "NOT met");
        exitCode = held.p50 > 0 ? 0 : 1;
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    client.join();
    return exitCode;
}
