// The local API under a flood, for bench/api-flood. One process plays the hostile local program:
// slowloris connections (a request head that never ends, one more header line a second) and idle
// kept-alive connections (one request answered, then nothing). Those the helper closes are opened
// again once a second, as slowloris does at each of its rounds. Another process is the new client
// whose request rate counts.
//
//   helper_bench_flood attack  PORT SLOWLORIS IDLE SECONDS   prints "ready" after its first 3 s
//   helper_bench_flood measure PORT SECONDS new|kept          prints "rate <requests/s> ..."
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const std::string versionRequest = "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const char *const answerEnd = "0\r\n\r\n";

sockaddr_in helperAddress(int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- attack ----

struct Hostile
{
    bool slowloris = false;
    int fd = -1;
    bool connected = false;
    std::string received;
};

class Attack
{
public:
    Attack(int port, int slowloris, int idle)
        : m_address(helperAddress(port))
        , m_epoll(epoll_create1(EPOLL_CLOEXEC))
    {
        for (int i = 0; i < idle; ++i)
            m_connections.push_back({false});
        for (int i = 0; i < slowloris; ++i)
            m_connections.push_back({true});
    }

    int run(double seconds)
    {
        const Clock::time_point start = Clock::now();
        Clock::time_point nextRound = start;
        bool ready = false;
        while (secondsSince(start) < seconds) {
            if (Clock::now() >= nextRound) {
                round();
                nextRound += std::chrono::seconds(1);
            }
            // More than the helper keeps: some are always being opened again.
            if (!ready && secondsSince(start) >= 3) {
                ready = true;
                std::printf("ready: %ld open\n",
                            long(std::count_if(m_connections.begin(), m_connections.end(),
                                               [](const Hostile &h) { return h.connected; })));
                std::fflush(stdout);
            }
            epoll_event events[256];
            const int count = epoll_wait(m_epoll, events, 256, 50);
            for (int i = 0; i < count; ++i)
                handle(m_connections[events[i].data.u32], events[i].events);
        }
        std::printf("opened %ld, closed by the helper %ld, timeouts (408) %ld\n", m_opened, m_closedByHelper,
                    m_timeouts);
        return 0;
    }

private:
    // Once a second: reopen what the helper closed, and one more header line on every slowloris.
    void round()
    {
        for (size_t i = 0; i < m_connections.size(); ++i) {
            Hostile &h = m_connections[i];
            if (h.fd < 0)
                open(h, uint32_t(i));
            else if (h.slowloris && h.connected)
                (void)::send(h.fd, "X-a: b\r\n", 8, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }

    void open(Hostile &h, uint32_t index)
    {
        h.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        h.connected = false;
        h.received.clear();
        if (h.fd < 0)
            return;
        ++m_opened;
        if (::connect(h.fd, reinterpret_cast<const sockaddr *>(&m_address), sizeof m_address) != 0
            && errno != EINPROGRESS) {
            drop(h);
            return;
        }
        epoll_event event {};
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        event.data.u32 = index;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, h.fd, &event);
    }

    void handle(Hostile &h, uint32_t events)
    {
        if (h.fd < 0)
            return;
        if (!h.connected && (events & EPOLLOUT)) {
            int error = 0;
            socklen_t size = sizeof error;
            getsockopt(h.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0) {
                drop(h);
                return;
            }
            h.connected = true;
            epoll_event event {};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.u32 = uint32_t(&h - m_connections.data());
            epoll_ctl(m_epoll, EPOLL_CTL_MOD, h.fd, &event);
            const std::string first = h.slowloris ? "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                  : versionRequest;
            (void)::send(h.fd, first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            char buffer[4096];
            for (;;) {
                const ssize_t got = ::recv(h.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0) {
                    h.received.append(buffer, size_t(got));
                    continue;
                }
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                // The helper has closed it (after a 408 for the slowloris ones).
                if (h.received.find(" 408 ") != std::string::npos)
                    ++m_timeouts;
                ++m_closedByHelper;
                drop(h);
                return;
            }
        }
    }

    void drop(Hostile &h)
    {
        ::close(h.fd);
        h.fd = -1;
        h.connected = false;
    }

    sockaddr_in m_address;
    int m_epoll;
    std::vector<Hostile> m_connections;
    long m_opened = 0;
    long m_closedByHelper = 0;
    long m_timeouts = 0;
};

// ---- measure ----

bool sendAll(int fd, const std::string &data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

// Reads up to the end of the chunked version document.
bool readAnswer(int fd)
{
    std::string answer;
    char buffer[4096];
    while (answer.size() < 5 || answer.compare(answer.size() - 5, 5, answerEnd) != 0) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        answer.append(buffer, size_t(got));
    }
    return answer.compare(0, 15, "HTTP/1.1 200 OK") == 0;
}

int openClient(const sockaddr_in &address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Never wait for ever on an answer that does not come.
    const timeval limit {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int measure(int port, double seconds, bool newClients)
{
    const sockaddr_in address = helperAddress(port);
    long requests = 0;
    long failures = 0;
    double slowest = 0;
    int kept = -1;
    const Clock::time_point start = Clock::now();
    while (secondsSince(start) < seconds) {
        const Clock::time_point begun = Clock::now();
        int fd = newClients ? openClient(address) : (kept >= 0 ? kept : (kept = openClient(address)));
        const bool ok = fd >= 0 && sendAll(fd, versionRequest) && readAnswer(fd);
        if (newClients && fd >= 0)
            ::close(fd);
        if (!ok) {
            ++failures;
            if (!newClients && kept >= 0) {
                ::close(kept);
                kept = -1;
            }
            continue;
        }
        ++requests;
        slowest = std::max(slowest, secondsSince(begun));
    }
    const double elapsed = secondsSince(start);
    std::printf("rate %.0f requests %ld failures %ld slowest_ms %.1f\n", double(requests) / elapsed, requests, failures,
                slowest * 1000);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "attack" && argc == 6) {
        // One process holds the whole crowd.
        rlimit files {};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        Attack attack(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
        return attack.run(std::atof(argv[5]));
    }
    if (mode == "measure" && argc == 5)
        return measure(std::atoi(argv[2]), std::atof(argv[3]), std::strcmp(argv[4], "new") == 0);
    std::fprintf(stderr, "usage: %s attack PORT SLOWLORIS IDLE SECONDS | measure PORT SECONDS new|kept\n", argv[0]);
    return 2;
}
