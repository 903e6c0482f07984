// What the peer check adds to a new connection: the time of Platform::peerSocketOwner on a just
// accepted loopback connection (what ApiServer runs before it takes a connection), beside the time
// of the connection itself (connect and accept), with no other connection open and with 400 (the
// API's cap) open at once; also the /proc/net/tcp way that is used when the kernel's socket
// diagnostics are not available.    helper_bench_peercheck [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform.h"
#include "socketlookup_linux.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures
{
    double p50 = 0;
    double p99 = 0;
    double mean = 0;
};

// Sorts its own copy, so the caller's samples keep their order. At least one sample is needed: an
// empty vector has no element to index and no mean.
Figures figures(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    Figures result;
    // For an even count this is the upper of the two middle samples: index 2500 of 5000.
    result.p50 = samples[samples.size() / 2];
    // The index is rounded down: 4950 of 5000 samples, 495 of 500.
    result.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    double sum = 0;
    for (const double sample : samples)
        sum += sample;
    result.mean = sum / double(samples.size());
    return result;
}

double microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A failure ends the program here, so callers get a connected descriptor without checking for one,
// and must close it themselves.
int connectTo(const sockaddr_in &address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

void report(const char *what, const Figures &f)
{
    std::printf("| %-58s | %8.1f | %8.1f | %8.1f |\n", what, f.p50, f.p99, f.mean);
}

} // namespace

int main(int argc, char *argv[])
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is left zero, so bind picks a free one; getsockname then writes it into the address
    // that connectTo uses, and so has to come after bind. The backlog lets the kernel complete a
    // connection before accept is called, which is why one thread can play both ends.
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(listener, 1024) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        std::perror("listen");
        return 1;
    }

    std::printf("%d new connections each, times in microseconds\n\n", rounds);
    std::printf("| %-58s | %8s | %8s | %8s |\n", "", "p50", "p99", "mean");
    std::printf("|%s|%s|%s|%s|\n", std::string(60, '-').c_str(), "----------", "----------", "----------");
    std::vector<int> held;
    for (const int open : {0, 400}) {
        // Each connection takes two descriptors, its client and its accepted end, so 400 open
        // connections mean 800 entries. The vector outlives the pass, so the counts must rise from
        // one pass to the next.
        while (int(held.size()) < 2 * open) {
            held.push_back(connectTo(address));
            held.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        }
        std::vector<double> connection;
        std::vector<double> check;
        std::vector<double> procNet;
        for (int i = 0; i < rounds; ++i) {
            const Clock::time_point start = Clock::now();
            const int client = connectTo(address);
            const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // The elapsed time is worked out before push_back runs, so a growing vector is not
            // part of the sample.
            connection.push_back(microsecondsSince(start));

            const Clock::time_point checkStart = Clock::now();
            const KesHelper::Platform::SocketOwner owner = KesHelper::Platform::peerSocketOwner(accepted);
            check.push_back(microsecondsSince(checkStart));
            // This process opened both ends, so with any other answer the time measured is not
            // that of a successful check, and the run stops.
            if (owner.kind != KesHelper::Platform::SocketOwner::ThisUser) {
                std::fprintf(stderr, "the peer check did not find this user\n");
                return 1;
            }
            // Rounds 0, 10, 20 and so on take this way too, which gives 500 samples for 5000
            // rounds. Round 0 is among them, so one round is enough to have a figure to report.
            if (i % 10 == 0) {
                sockaddr_in local {};
                sockaddr_in remote {};
                socklen_t localSize = sizeof local;
                socklen_t remoteSize = sizeof remote;
                ::getsockname(accepted, reinterpret_cast<sockaddr *>(&local), &localSize);
                ::getpeername(accepted, reinterpret_cast<sockaddr *>(&remote), &remoteSize);
                // Started after the two address queries, so that only the lookup is timed; its
                // result is dropped.
                const Clock::time_point procStart = Clock::now();
                KesHelper::SocketLookup::connectedByProcNetTcp(local, remote);
                procNet.push_back(microsecondsSince(procStart));
            }
            // A reset rather than a close: no time-wait entries pile up in the kernel's table,
            // which then holds just the connections open.
            const linger reset {1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(client);
            ::close(accepted);
        }
        char what[96];
        // The count is that of the held connections; the one being timed comes on top.
        std::snprintf(what, sizeof what, "connect + accept, %d other connections open", open);
        report(what, figures(connection));
        std::snprintf(what, sizeof what, "peer check (socket diagnostics), %d open", open);
        report(what, figures(check));
        std::snprintf(what, sizeof what, "fallback: /proc/net/tcp, %d open", open);
        report(what, figures(procNet));
    }
    for (const int fd : held)
        ::close(fd);
    ::close(listener);
    return 0;
}
