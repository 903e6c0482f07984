// A blocking client for the launch benchmarks (bench/launch-latency, bench/supervision): it talks
// to a running helper over loopback, one kept-alive connection per kind of request, and prints
// the round-trip figures.
//
//   helper_bench_launch latency    --api PORT --manifest URL --nginx-port PORT --nginx-path PATH
//                                  [--requests N] [--rounds R] [--refusals K]
//   helper_bench_launch supervise  --api PORT --manifest URL --log FILE [--tasks 32] [--seconds 30]
//                                  [--heartbeat 3]
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Answer
{
    int status = 0;
    std::string body;
};

// One kept-alive HTTP/1.1 connection to 127.0.0.1; reconnects when the server has closed it.
class Connection
{
public:
    explicit Connection(quint16 port)
        : m_port(port)
    {
    }
    ~Connection() { close(); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Sends the request and reads its whole answer (sized or chunked); false on failure.
    bool exchange(const std::string &request, Answer *answer)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (m_socket < 0 && !open())
                return false;
            if (send(request) && read(answer))
                return true;
            close();
        }
        return false;
    }

private:
    bool open()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            return true;
        close();
        return false;
    }

    void close()
    {
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
        m_buffer.clear();
    }

    bool send(const std::string &request)
    {
        return ::send(m_socket, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    }

    bool fill()
    {
        char chunk[65536];
        const ssize_t got = ::recv(m_socket, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        m_buffer.append(chunk, size_t(got));
        return true;
    }

    bool read(Answer *answer)
    {
        size_t headEnd;
        while ((headEnd = m_buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!fill())
                return false;
        }
        std::string head = m_buffer.substr(0, headEnd + 2);
        m_buffer.erase(0, headEnd + 4);
        answer->status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
        answer->body.clear();
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
            for (;;) {
                size_t lineEnd;
                while ((lineEnd = m_buffer.find("\r\n")) == std::string::npos) {
                    if (!fill())
                        return false;
                }
                const size_t size = std::stoul(m_buffer.substr(0, lineEnd), nullptr, 16);
                while (m_buffer.size() < lineEnd + 2 + size + 2) {
                    if (!fill())
                        return false;
                }
                answer->body.append(m_buffer, lineEnd + 2, size);
                m_buffer.erase(0, lineEnd + 2 + size + 2);
                if (size == 0)
                    return true;
            }
        }
        const size_t lengthAt = head.find("\r\ncontent-length: ");
        const size_t length = lengthAt == std::string::npos ? 0 : std::stoul(head.substr(lengthAt + 18));
        while (m_buffer.size() < length) {
            if (!fill())
                return false;
        }
        answer->body = m_buffer.substr(0, length);
        m_buffer.erase(0, length);
        return true;
    }

    quint16 m_port;
    int m_socket = -1;
    std::string m_buffer;
};

std::string get(const QString &target)
{
    return "GET " + target.toStdString() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kestrovia-Client: helper-bench\r\n\r\n";
}

int resultCode(const std::string &body)
{
    const size_t at = body.find("\"code\": ");
    return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 8);
}

struct Figures
{
    size_t count = 0;
    double p50 = 0;
    double p99 = 0;
    double mean = 0;
    double max = 0;
};

Figures figuresOf(std::vector<double> samples)
{
    Figures figures;
    if (samples.empty())
        return figures;
    std::sort(samples.begin(), samples.end());
    figures.count = samples.size();
    figures.p50 = samples[samples.size() / 2];
    figures.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    figures.max = samples.back();
    for (double value : samples)
        figures.mean += value;
    figures.mean /= double(samples.size());
    return figures;
}

void printHeader()
{
    std::printf("%-58s %7s %9s %9s %9s %9s\n", "round trip (ms)", "count", "p50", "p99", "mean", "max");
}

void printRow(const char *name, const Figures &figures)
{
    std::printf("%-58s %7zu %9.3f %9.3f %9.3f %9.3f\n", name, figures.count, figures.p50, figures.p99, figures.mean,
                figures.max);
}

class Bench
{
public:
    Bench(quint16 apiPort, const QString &manifestUrl)
        : m_api(apiPort)
        , m_manifestUrl(manifestUrl)
    {
    }

    // One launch request; its result code (-1 when there was no answer) and round trip.
    int launch(const QString &app, const QString &taskId, const QString &args, int heartbeat, double *ms = nullptr)
    {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("url"), m_manifestUrl);
        query.addQueryItem(QStringLiteral("app"), app);
        query.addQueryItem(QStringLiteral("cla"), args);
        query.addQueryItem(QStringLiteral("taskId"), taskId);
        query.addQueryItem(QStringLiteral("heartbeat"), QString::number(heartbeat));
        Answer answer;
        const auto start = Clock::now();
        if (!m_api.exchange(get(QStringLiteral("/api/v1/launch?") + query.toString(QUrl::FullyEncoded)), &answer))
            return -1;
        if (ms)
            *ms = millisecondsSince(start);
        return resultCode(answer.body);
    }

    // The task status of all tasks.
    std::string tasks()
    {
        Answer answer;
        return m_api.exchange(get(QStringLiteral("/api/v1/tasks")), &answer) ? answer.body : std::string();
    }

    int heartbeat(const QString &taskId, double *ms = nullptr)
    {
        Answer answer;
        const auto start = Clock::now();
        if (!m_api.exchange(get(QStringLiteral("/api/v1/tasks/%1/heartbeat").arg(taskId)), &answer))
            return -1;
        if (ms)
            *ms = millisecondsSince(start);
        return resultCode(answer.body);
    }

    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
            ++n;
        return n;
    }

    bool waitForTasks(const std::function<bool(const std::string &)> &condition, int seconds)
    {
        const auto start = Clock::now();
        while (millisecondsSince(start) < seconds * 1000.0) {
            if (condition(tasks()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

private:
    Connection m_api;
    QString m_manifestUrl;
};

// Repeats one request on a kept-alive connection; the round trips of those answered 200.
std::vector<double> repeat(quint16 port, const std::string &request, int count)
{
    Connection connection(port);
    std::vector<double> samples;
    Answer answer;
    for (int i = 0; i < count + 200; ++i) {
        const auto start = Clock::now();
        if (!connection.exchange(request, &answer) || answer.status != 200)
            break;
        if (i >= 200) // warm-up
            samples.push_back(millisecondsSince(start));
    }
    return samples;
}

int latency(const QCommandLineParser &options)
{
    const quint16 apiPort = quint16(options.value(QStringLiteral("api")).toUInt());
    const quint16 nginxPort = quint16(options.value(QStringLiteral("nginx-port")).toUInt());
    const int requests = options.value(QStringLiteral("requests")).toInt();
    const int rounds = options.value(QStringLiteral("rounds")).toInt();
    const int refusals = options.value(QStringLiteral("refusals")).toInt();
    Bench bench(apiPort, options.value(QStringLiteral("manifest")));

    // The first launch of each package downloads it; every later one finds the verified copy. The
    // "hold" task keeps running for the heartbeats.
    if (bench.launch(QStringLiteral("BenchSmall"), QStringLiteral("alive"), QStringLiteral("hold"), 0) != 0
        || bench.launch(QStringLiteral("BenchLarge"), QStringLiteral("large-first"), QString(), 0) != 0) {
        std::fprintf(stderr, "The first launches failed\n");
        return 1;
    }
    std::vector<double> started;
    std::vector<double> refusedSmall;
    std::vector<double> refusedLarge;
    int next = 0;
    for (int round = 0; round < rounds; ++round) {
        // Ended tasks leave the table 40 s after their end.
        if (round > 0
            && !bench.waitForTasks([](const std::string &t) { return Bench::count(t, "\"taskId\"") <= 1; }, 120)) {
            std::fprintf(stderr, "The ended tasks were not removed\n");
            return 1;
        }
        for (;;) {
            double ms = 0;
            const int code = bench.launch(QStringLiteral("BenchSmall"), QStringLiteral("t%1").arg(++next), QString(), 0,
                                          &ms);
            if (code == 8000)
                break;
            if (code != 0) {
                std::fprintf(stderr, "A launch was answered %d\n", code);
                return 1;
            }
            started.push_back(ms);
        }
        // The table is full: the whole road up to the slot (manifest, cached copy verified twice).
        for (int i = 0; i < refusals; ++i) {
            double ms = 0;
            if (bench.launch(QStringLiteral("BenchSmall"), QStringLiteral("r%1").arg(++next), QString(), 0, &ms)
                == 8000)
                refusedSmall.push_back(ms);
            if (i % 10 == 0
                && bench.launch(QStringLiteral("BenchLarge"), QStringLiteral("r%1").arg(++next), QString(), 0, &ms)
                    == 8000)
                refusedLarge.push_back(ms);
        }
    }
    const std::vector<double> heartbeats = repeat(apiPort, get(QStringLiteral("/api/v1/tasks/alive/heartbeat")),
                                                  requests);
    const std::vector<double> versions = repeat(apiPort, get(QStringLiteral("/api/v1/version")), requests);
    const std::vector<double> nginx = repeat(nginxPort, get(options.value(QStringLiteral("nginx-path"))), requests);

    std::printf("One kept-alive connection per kind of request over loopback; the helper downloads the manifest\n"
                "from nginx for every launch.\n");
    printHeader();
    const QByteArray large = options.value(QStringLiteral("large-mib")).toLatin1();
    printRow("launch, cached small package, task started", figuresOf(started));
    printRow("launch, cached small package, table full (8000)", figuresOf(refusedSmall));
    printRow(QByteArray("launch, cached " + large + " MiB package, table full (8000)").constData(),
             figuresOf(refusedLarge));
    printRow("heartbeat of a running task", figuresOf(heartbeats));
    printRow("version document (answered by the API thread)", figuresOf(versions));
    printRow("nginx: the manifest as a static file", figuresOf(nginx));
    const Figures beat = figuresOf(heartbeats);
    std::printf("goal: heartbeat p50 under 5 ms: %s\n", beat.count && beat.p50 < 5.0 ? "met" : "NOT met");
    return beat.count ? 0 : 1;
}

// The one-second ticks in the log ("HelperApp::Heartbeat" at log level 6) between two moments.
std::vector<qint64> tickTimes(const QString &logPath, qint64 from, qint64 to)
{
    QFile file(logPath);
    std::vector<qint64> ticks;
    if (!file.open(QIODevice::ReadOnly))
        return ticks;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (!line.contains("TRACE: HelperApp::Heartbeat threadId"))
            continue;
        const QDateTime time = QDateTime::fromString(QString::fromLatin1(line.left(23)),
                                                     QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
        const qint64 ms = time.toMSecsSinceEpoch();
        if (time.isValid() && ms >= from && ms <= to)
            ticks.push_back(ms);
    }
    return ticks;
}

int supervise(const QCommandLineParser &options)
{
    const int tasks = options.value(QStringLiteral("tasks")).toInt();
    const int seconds = options.value(QStringLiteral("seconds")).toInt();
    const int period = options.value(QStringLiteral("heartbeat")).toInt();
    Bench bench(quint16(options.value(QStringLiteral("api")).toUInt()), options.value(QStringLiteral("manifest")));
    const qint64 begin = QDateTime::currentMSecsSinceEpoch();
    const auto start = Clock::now();

    std::vector<double> launches;
    for (int i = 0; i < tasks; ++i) {
        double ms = 0;
        if (bench.launch(QStringLiteral("BenchSmall"), QStringLiteral("task-%1").arg(i), QStringLiteral("hold"), period,
                         &ms)
            != 0) {
            std::fprintf(stderr, "Launch %d failed\n", i);
            return 1;
        }
        launches.push_back(ms);
    }
    const double launched = millisecondsSince(start);
    const std::string running = "\"running\":true";
    if (!bench.waitForTasks([&](const std::string &t) { return int(Bench::count(t, running)) == tasks; }, 60)) {
        std::fprintf(stderr, "Not all tasks are running\n");
        return 1;
    }

    // Every task gets a heartbeat once a second for the whole phase.
    std::vector<double> heartbeats;
    int failures = 0;
    const auto phase = Clock::now();
    while (millisecondsSince(phase) < seconds * 1000.0) {
        const auto second = Clock::now();
        for (int i = 0; i < tasks; ++i) {
            double ms = 0;
            if (bench.heartbeat(QStringLiteral("task-%1").arg(i), &ms) == 0)
                heartbeats.push_back(ms);
            else
                ++failures;
        }
        const double left = 1000.0 - millisecondsSince(second);
        if (left > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(qint64(left * 1000)));
    }
    const std::string afterHeartbeats = bench.tasks();
    const size_t stillRunning = Bench::count(afterHeartbeats, running);
    const size_t endedEarly = Bench::count(afterHeartbeats, "\"terminated\":true");

    // Heartbeats stop: every task is ended by the helper, then forgotten 40 s after its end.
    const auto stopped = Clock::now();
    const bool allEnded = bench.waitForTasks(
        [&](const std::string &t) {
            return int(Bench::count(t, "\"heartbeatFailure\":true,\"running\":false")) == tasks
                && int(Bench::count(t, "\"terminated\":true")) == tasks;
        },
        60);
    const double endedAfter = millisecondsSince(stopped);
    const bool allRemoved = bench.waitForTasks([](const std::string &t) { return t == "{\"tasks\": []}"; }, 120);
    const double removedAfter = millisecondsSince(stopped);
    const qint64 end = QDateTime::currentMSecsSinceEpoch();

    const std::vector<qint64> ticks = tickTimes(options.value(QStringLiteral("log")), begin, end);
    std::vector<double> gaps;
    for (size_t i = 1; i < ticks.size(); ++i)
        gaps.push_back(double(ticks[i] - ticks[i - 1]));
    const Figures gap = figuresOf(gaps);
    const size_t missed = size_t(std::count_if(gaps.begin(), gaps.end(), [](double g) { return g > 1500; }));

    std::printf("%d tasks launched from one package (the first launch downloads it) in %.0f ms\n"
                "(each launch: p50 %.2f ms, max %.2f ms)\n",
                tasks, launched, figuresOf(launches).p50, figuresOf(launches).max);
    std::printf("%d s of heartbeats for all %d tasks (period %d s): %zu answered Success, %d other answers\n", seconds,
                tasks, period, heartbeats.size(), failures);
    printHeader();
    printRow("heartbeat with 32 tasks supervised (log level 6)", figuresOf(heartbeats));
    std::printf("after the heartbeats: %zu of %d running, %zu ended\n", stillRunning, tasks, endedEarly);
    std::printf("heartbeats stopped: all %d ended with heartbeatFailure true: %s, after %.1f s\n", tasks,
                allEnded ? "yes" : "NO", endedAfter / 1000);
    std::printf("all removed from the table: %s, %.1f s after the heartbeats stopped\n", allRemoved ? "yes" : "NO",
                removedAfter / 1000);
    std::printf(
        "ticks over the %.0f s: %zu; gap between ticks (ms): p50 %.0f, p99 %.0f, max %.0f; gaps over 1500 ms: %zu\n",
        double(end - begin) / 1000, ticks.size(), gap.p50, gap.p99, gap.max, missed);
    const bool met = allEnded && allRemoved && int(stillRunning) == tasks && failures == 0 && missed == 0
        && !ticks.empty();
    std::printf("goal: %d tasks supervised at once without a missed tick: %s\n", tasks, met ? "met" : "NOT met");
    return met ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser options;
    options.addPositionalArgument(QStringLiteral("mode"), QStringLiteral("latency or supervise"));
    options.addOptions({
        {QStringLiteral("api"), QStringLiteral("the helper's API port"), QStringLiteral("port")},
        {QStringLiteral("manifest"), QStringLiteral("the launch manifest's URL"), QStringLiteral("url")},
        {QStringLiteral("nginx-port"), QStringLiteral("nginx's port"), QStringLiteral("port")},
        {QStringLiteral("nginx-path"), QStringLiteral("a static file of nginx"), QStringLiteral("path")},
        {QStringLiteral("requests"), QStringLiteral("requests per measure"), QStringLiteral("n"),
         QStringLiteral("20000")},
        {QStringLiteral("rounds"), QStringLiteral("rounds of launches that fill the table"), QStringLiteral("n"),
         QStringLiteral("3")},
        {QStringLiteral("refusals"), QStringLiteral("refused launches per round"), QStringLiteral("n"),
         QStringLiteral("1000")},
        {QStringLiteral("large-mib"), QStringLiteral("size of the large package, for the labels"), QStringLiteral("n"),
         QStringLiteral("20")},
        {QStringLiteral("log"), QStringLiteral("the helper's log file"), QStringLiteral("file")},
        {QStringLiteral("tasks"), QStringLiteral("tasks to supervise"), QStringLiteral("n"), QStringLiteral("32")},
        {QStringLiteral("seconds"), QStringLiteral("seconds of heartbeats"), QStringLiteral("n"), QStringLiteral("30")},
        {QStringLiteral("heartbeat"), QStringLiteral("heartbeat period"), QStringLiteral("s"), QStringLiteral("3")},
    });
    options.process(app);
    const QString mode = options.positionalArguments().value(0);
    if (mode == QLatin1String("latency"))
        return latency(options);
    if (mode == QLatin1String("supervise"))
        return supervise(options);
    options.showHelp(2);
}
