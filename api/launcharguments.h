#pragma once

#include <QString>
#include <QStringList>

namespace KesHelper {

class FormVariables;

// The command line of a launch request. Either the form variable "arg", repeated, each one an
// argument exactly as sent (spaces, quotes and empty ones kept, in order); or the text of "cla",
// split at every single space, no quoting understood (an empty or absent one gives no argument).
// A request that sends both, more than 256 "arg", or an "arg" longer than a form field holds
// (1023 bytes) is refused: it would not start the program with the arguments it asked for.
class LaunchArguments final
{
public:
    static constexpr int maximumCount = 256;
    // The launch's result code of a refusal, answered before anything is fetched.
    static constexpr int refusalCode = 1002;

    enum class Refusal { None, BothForms, TooMany, TooLong };

    static LaunchArguments read(const FormVariables &form);
    // The text of cla as its arguments.
    static QStringList splitCommandLine(const QString &cla);

    bool isRefused() const { return m_refusal != Refusal::None; }
    Refusal refusal() const { return m_refusal; }
    // The result text of the refusal; empty when there is none.
    QString refusalText() const;
    const QStringList &arguments() const { return m_arguments; }

private:
    QStringList m_arguments;
    Refusal m_refusal = Refusal::None;
};

} // namespace KesHelper
