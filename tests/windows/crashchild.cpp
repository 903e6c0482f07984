// A Windows program that sets crash reporting up as the helper does and then crashes in the way its
// first argument names; before that it writes what the test needs to know into the file named by
// its second argument, one "key value" per line:
//   crashchild access-violation <facts>   writes to address 0x10
//   crashchild throw <facts>               lets a C++ exception leave main
//   crashchild stack-overflow <facts>      the helper's own crash on purpose
//   crashchild report <facts>              sets crash reporting up (which completes the reports of
//                                          earlier dumps) and ends with 0
#include <windows.h>

#include <QCoreApplication>
#include <QFile>

#include <stdexcept>

#include "crashreporting.h"
#include "platform.h"
#include "qbreakpadhandler.h"
#include "testenvironment.h"
#include "timings.h"

namespace {

QString s_factsPath;

void writeFacts(const QByteArray &facts)
{
    QFile file(s_factsPath);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(facts);
}

QByteArray fact(const char *key, const QByteArray &value)
{
    return QByteArray(key) + ' ' + value + '\n';
}

QByteArray threadFact()
{
    return fact("tid", QByteArray::number(quint32(::GetCurrentThreadId())));
}

[[gnu::noinline]] void writeToAddress(quintptr address)
{
    // A recognisable pattern in the crashing frame, to be found in the dump's stack memory.
    volatile unsigned char canary[16] = {0xc0, 0xff, 0xee, 0x15, 0xba, 0xad, 0xf0, 0x0d,
                                         0xc0, 0xff, 0xee, 0x15, 0xba, 0xad, 0xf0, 0x0d};
    (void)canary;
    *reinterpret_cast<volatile int *>(address) = 1;
}

} // namespace

int main(int argc, char *argv[])
{
    HelperTest::setHelperIdentity();
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    const QByteArray kind = argv[1];
    s_factsPath = QFile::decodeName(argv[2]);

    // A program of its own, as the helper: it reads the timings the test handed it in the environment.
    KesHelper::setUpCrashReporting(KesHelper::Timings::current());
    if (!QBreakpadHandler::instance()->isHandlerInstalled())
        return 3;
    writeFacts(fact("pid", QByteArray::number(quint32(::GetCurrentProcessId())))
               + fact("folder", QFile::encodeName(QBreakpadHandler::instance()->dumpFolder())));

    if (kind == "access-violation") {
        writeFacts(threadFact() + fact("address", "10"));
        // Through a volatile: the compiler would see the constant address and refuse it.
        volatile quintptr address = 0x10;
        writeToAddress(address);
    } else if (kind == "throw") {
        writeFacts(threadFact());
        throw std::runtime_error("out of main");
    } else if (kind == "stack-overflow") {
        writeFacts(threadFact());
        KesHelper::Platform::crashOnPurpose();
    } else if (kind == "report") {
        return 0;
    }
    return 4;
}
