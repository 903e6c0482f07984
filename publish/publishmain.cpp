#include <QCoreApplication>

#include "buildconfig.h"
#include "publishtool.h"

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrovia-publish"));
    QCoreApplication::setApplicationVersion(QStringLiteral(HELPER_PRODUCT_VERSION " (build " HELPER_BUILD_NUMBER_TEXT
                                                                                  ")"));
    return KesHelper::PublishTool::run(QCoreApplication::arguments());
}
