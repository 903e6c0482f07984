/*
 * Hands out the one shared context, created on first use, and looks up locale and operating system
 * name anew on each call.
 */
#include "applicationcontext.h"

#include <QLocale>

#include "platform.h"

namespace KesHelper {

ApplicationContext &ApplicationContext::instance()
{
    // Never destroyed: readers may run during shutdown.
    static ApplicationContext *context = new ApplicationContext;
    return *context;
}

QString ApplicationContext::language() const
{
    return QLocale::system().name();
}

QString ApplicationContext::operatingSystemName() const
{
    return Platform::operatingSystemName();
}

} // namespace KesHelper
