#pragma once

#include <QApplication>
#include <QString>
#include <QtTest>

// Every test process runs against private folders: its own HOME, XDG folders and TMPDIR below one
// temporary folder that is removed at exit, and none of the KESTROVIA_HELPER_* variables of the
// caller's environment.
namespace HelperTest {

void isolateEnvironment();
// The private folder of this test process.
QString testRoot();
// Sets the organization and application names the helper's settings store depends on.
void setHelperIdentity();

} // namespace HelperTest

#define HELPER_TEST_MAIN_IMPL(TestObject, ApplicationType) \
    int main(int argc, char *argv[]) \
    { \
        HelperTest::isolateEnvironment(); \
        HelperTest::setHelperIdentity(); \
        ApplicationType app(argc, argv); \
        TestObject tc; \
        QTEST_SET_MAIN_SOURCE_PATH \
        return QTest::qExec(&tc, argc, argv); \
    }

#define HELPER_TEST_MAIN(TestObject) HELPER_TEST_MAIN_IMPL(TestObject, QCoreApplication)
#define HELPER_TEST_GUI_MAIN(TestObject) HELPER_TEST_MAIN_IMPL(TestObject, QApplication)
