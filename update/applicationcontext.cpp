#include "applicationcontext.h"

#include "platform.h"
#include "systemlanguage.h"

namespace KesHelper {

ApplicationContext &ApplicationContext::instance()
{
    // Never destroyed: readers may run during shutdown.
    static ApplicationContext *context = new ApplicationContext;
    return *context;
}

QString ApplicationContext::language() const
{
    return systemLanguage();
}

QString ApplicationContext::operatingSystemName() const
{
    return Platform::operatingSystemName();
}

} // namespace KesHelper
