#include "crashreporting.h"

#include <QUrl>

#include "platform.h"
#include "settings.h"
#include "crashreport.h"
#include "qbreakpadhandler.h"

namespace KesHelper {

void setUpCrashReporting(const Timings &timings)
{
    QBreakpadHandler *handler = QBreakpadHandler::instance();
    handler->setDumpFolder(Platform::makerFolder());
    handler->setUploadEndpoint(QUrl(Settings().crashUploadUrl()));
    handler->removeUnfinishedDumps();
    // Every dump left in the folder: from the last run, or from earlier ones whose upload failed.
    const QStringList names = handler->dumpFileNames();
    for (const QString &name : names)
        completeCrashReport(handler->dumpFolder(), name);
    handler->sendDumps(timings);
}

} // namespace KesHelper
