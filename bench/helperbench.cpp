// helper-bench verify <file> <hex signature file> <public key>   streaming signature check
// helper-bench verify-memory <file> <hex signature file> <key>    the whole file read first
// helper-bench unzip <archive> <folder>                           unzipPackage
// helper-bench download <url> <file>                              a launch download to a file
// helper-bench status <folder> <task id> <count>                   the status document of a task whose
//                                                                  output is <task id>-stdout.txt, made
//                                                                  count times; prints the median time
//
// Exit code 0 on success, 1 on failure, 2 on wrong usage.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "tasktable.h"
#include "logger.h"
#include "downloader.h"
#include "unzippackage.h"
#include "kesprocess.h"
#include "signature.h"

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrovia"));
    QCoreApplication::setApplicationName(QStringLiteral("HelperBench"));
    KesHelper::Logger::instance()->setLevel(KesHelper::LogError);
    const QStringList args = app.arguments().mid(1);
    const QString command = args.value(0);

    if ((command == QLatin1String("verify") || command == QLatin1String("verify-memory")) && args.size() == 4) {
        const QByteArray signature = readAll(args.at(2)).trimmed();
        const bool ok = command == QLatin1String("verify")
            ? KesHelper::verifyFileSignature(args.at(1), signature, args.at(3))
            : KesHelper::verifySignature(readAll(args.at(1)), signature, args.at(3));
        std::puts(ok ? "Verified OK" : "Verification failure");
        return ok ? 0 : 1;
    }
    if (command == QLatin1String("unzip") && args.size() == 3)
        return KesHelper::unzipPackage(args.at(1), args.at(2)) ? 0 : 1;
    if (command == QLatin1String("download") && args.size() == 3) {
        KesHelper::Downloader downloader;
        KesHelper::DownloadRequest request;
        request.url = QUrl(args.at(1));
        request.identifier = QStringLiteral("bench");
        request.kind = KesHelper::DownloadKind::File;
        request.filePath = args.at(2);
        QObject::connect(downloader.download(request), &KesHelper::DownloadJob::finished, &app,
                         [](const KesHelper::DownloadResult &result) {
                             if (!result.succeeded())
                                 std::fprintf(stderr, "download failed: %s\n", qPrintable(result.errorString));
                             QCoreApplication::exit(result.succeeded() ? 0 : 1);
                         });
        return app.exec();
    }
    if (command == QLatin1String("status") && args.size() == 4) {
        // A task record as the task table holds it; its output file stays (only a launched task's goes).
        KesHelper::KesProcess task;
        task.path = args.at(1) + QLatin1Char('/');
        task.taskId = args.at(2);
        std::vector<double> milliseconds;
        qsizetype size = 0;
        for (int i = 0; i < std::max(1, args.at(3).toInt()); ++i) {
            QElapsedTimer clock;
            clock.start();
            size = KesHelper::TaskTable::taskStatusJson(task).size();
            milliseconds.push_back(double(clock.nsecsElapsed()) / 1e6);
        }
        std::sort(milliseconds.begin(), milliseconds.end());
        std::printf("%.3f ms %lld characters\n", milliseconds[milliseconds.size() / 2], static_cast<long long>(size));
        return size > 0 ? 0 : 1;
    }
    std::fputs("usage: helper-bench verify|verify-memory <file> <hex signature file> <key>\n"
               "       helper-bench unzip <archive> <folder>\n"
               "       helper-bench download <url> <file>\n"
               "       helper-bench status <folder> <task id> <count>\n",
               stderr);
    return 2;
}
