#pragma once

#include <QString>

namespace KesHelper {

// The system locale's name, such as de_DE: what update checks and crash reports tell the servers.
QString systemLanguage();

} // namespace KesHelper
