#pragma once

#include <QByteArray>

namespace KesHelper {

class FormVariables;

// The control panel's configuration: the document with the four settings, the log location and
// the panel's labels in the user's language, and the save of the four settings from a form.
class ControlPanelConfig final
{
public:
    // The translation context of the panel's labels.
    static constexpr const char *translationContext = "KesHelper::ApiWorker";

    static QByteArray document();
    // Stores the four settings (a field left out resets its setting) and applies the log level.
    static void save(const FormVariables &form);
};

} // namespace KesHelper
