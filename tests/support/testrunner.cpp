#include "testenvironment.h"

#include <QThread>
#include <QtTest>

#include <atomic>

namespace HelperTest {

namespace {

// Where runTests() sends messages. Set before its handler is installed, which publishes them to
// every thread.
std::atomic<Qt::HANDLE> testThread {nullptr};
QtMessageHandler qtTestHandler = nullptr;
QtMessageHandler outsideHandler = nullptr;

void routeMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (QThread::currentThreadId() == testThread.load())
        qtTestHandler(type, context, message);
    else
        outsideHandler(type, context, message);
}

} // namespace

int runTests(QObject *testObject, int argc, char **argv)
{
    testThread = QThread::currentThreadId();
    // What a message does without QtTest; QtTest puts it back when it ends.
    outsideHandler = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(outsideHandler);
    QTest::qInit(testObject, argc, argv);
    qtTestHandler = qInstallMessageHandler(routeMessage);
    const int result = QTest::qRun();
    QTest::qCleanup();
    return result;
}

} // namespace HelperTest
