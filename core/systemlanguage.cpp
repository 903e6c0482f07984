#include "systemlanguage.h"

#include <QLocale>

namespace KesHelper {

QString systemLanguage()
{
    return QLocale::system().name();
}

} // namespace KesHelper
