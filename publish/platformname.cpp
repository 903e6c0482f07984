#include "platformname.h"

#include <QStringList>
#include <QSysInfo>

namespace KesHelper::PlatformName {

namespace {

const QStringList &productTypes()
{
    static const QStringList types {QStringLiteral("linux"), QStringLiteral("windows"), QStringLiteral("macos")};
    return types;
}

// What QSysInfo::currentCpuArchitecture() answers on the processors Qt knows.
const QStringList &architectures()
{
    static const QStringList names {
        QStringLiteral("arm"),     QStringLiteral("arm64"),   QStringLiteral("i386"),  QStringLiteral("ia64"),
        QStringLiteral("mips"),    QStringLiteral("mips64"),  QStringLiteral("power"), QStringLiteral("power64"),
        QStringLiteral("riscv32"), QStringLiteral("riscv64"), QStringLiteral("s390"),  QStringLiteral("s390x"),
        QStringLiteral("sparc"),   QStringLiteral("sparcv9"), QStringLiteral("wasm"),  QStringLiteral("x86_64")};
    return names;
}

} // namespace

QString problem(const QString &os)
{
    const int dash = os.indexOf(QLatin1Char('-'));
    const QString productType = dash < 0 ? os : os.left(dash);
    const QString architecture = dash < 0 ? QString() : os.mid(dash + 1);
    if (productTypes().contains(productType) && (dash < 0 || architectures().contains(architecture)))
        return QString();
    return QStringLiteral("'%1' is no platform the helper chooses: %2, alone or followed by - and an architecture "
                          "(%3; this machine: %4)")
        .arg(os, productTypes().join(QLatin1String(", ")), architectures().join(QLatin1String(", ")),
             LaunchPlatform::current().platform);
}

LaunchPlatform platformFor(const QString &os)
{
    const int dash = os.indexOf(QLatin1Char('-'));
    if (dash < 0)
        return {os, os + QLatin1Char('-') + QSysInfo::currentCpuArchitecture()};
    return {os.left(dash), os};
}

} // namespace KesHelper::PlatformName
