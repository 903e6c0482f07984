#include "publishtool.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUuid>

#include <functional>
#include <limits>

#include "appcastupdate.h"
#include "appfolders.h"
#include "console.h"
#include "feededitor.h"
#include "installerchecks.h"
#include "launchsession.h"
#include "launchtarget.h"
#include "manifestapp.h"
#include "manifesteditor.h"
#include "manifestverifier.h"
#include "packagechecks.h"
#include "packagepacker.h"
#include "platformname.h"
#include "signature.h"
#include "signingkey.h"
#include "tlsconfiguration.h"
#include "timings.h"
#include "toolresult.h"
#include "xmlparser.h"
#include "appcastreader.h"

namespace KesHelper {

namespace {

const QString programName = QStringLiteral("kestrovia-publish");
// Where a target's relative URL is resolved while the manifest's own address is unknown.
const QUrl placeholderManifestUrl(QStringLiteral("https://manifest.invalid/manifest.xml"));

struct Command
{
    QString name;
    QString summary;
    std::function<int(const QStringList &)> run;
};

// A usage error: the message, a pointer to the help, exit code 2.
int usage(const QString &command, const QString &message)
{
    Console::err(QStringLiteral("%1 %2: %3\nTry '%1 %2 --help'.").arg(programName, command, message));
    return ExitUsage;
}

int failed(const QString &command, const QString &message)
{
    Console::err(QStringLiteral("%1 %2: %3").arg(programName, command, message));
    return ExitCheckFailed;
}

// A parser for one subcommand with --help; parse() answers the help and usage errors itself.
class SubcommandParser final
{
public:
    SubcommandParser(const QString &command, const QString &description, const QString &synopsis)
        : m_command(command)
        , m_synopsis(synopsis)
        , m_help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Shows these options and exits."))
    {
        m_parser.setApplicationDescription(description);
        m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        m_parser.addOption(m_help);
    }

    QCommandLineParser &parser() { return m_parser; }
    QCommandLineOption add(const QCommandLineOption option)
    {
        m_parser.addOption(option);
        return option;
    }

    // -1 to go on, else the exit code. positionals is the count of positional arguments needed.
    int parse(const QStringList &arguments, int positionals)
    {
        if (!m_parser.parse(QStringList {programName} + arguments))
            return usage(m_command, m_parser.errorText());
        if (m_parser.isSet(m_help)) {
            QString help = m_parser.helpText();
            const int lineEnd = help.indexOf(QLatin1Char('\n'));
            help.replace(0, lineEnd, QStringLiteral("Usage: %1 %2 %3").arg(programName, m_command, m_synopsis));
            Console::out(help.trimmed());
            return ExitOk;
        }
        if (m_parser.positionalArguments().size() != positionals)
            return usage(m_command,
                         positionals == 1
                             ? QStringLiteral("one %1 is needed").arg(m_synopsis.section(QLatin1Char(' '), 0, 0))
                             : QStringLiteral("%1 are needed").arg(m_synopsis.section(QLatin1String(" ["), 0, 0)));
        for (const QCommandLineOption &option : qAsConst(m_required)) {
            if (!m_parser.isSet(option))
                return usage(m_command, QStringLiteral("--%1 is needed").arg(option.names().last()));
        }
        return -1;
    }

    QCommandLineOption require(const QString &name, const QString &description, const QString &valueName)
    {
        m_required.append(QCommandLineOption(name, description, valueName));
        return add(m_required.last());
    }

    QString value(const QCommandLineOption option) const { return m_parser.value(option); }
    QStringList values(const QCommandLineOption option) const { return m_parser.values(option); }
    bool isSet(const QCommandLineOption option) const { return m_parser.isSet(option); }
    QString positional(int index) const { return m_parser.positionalArguments().value(index); }

private:
    QString m_command;
    QString m_synopsis;
    QCommandLineParser m_parser;
    QCommandLineOption m_help;
    QList<QCommandLineOption> m_required;
};

ToolResult saveFile(const QString &path, const QByteArray &content)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit())
        return ToolResult::failure(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    return ToolResult::success();
}

// The existing document, or an empty one for a file that does not exist yet.
QByteArray readExisting(const QString &path, ToolResult *result)
{
    *result = ToolResult::success();
    if (!QFileInfo::exists(path))
        return QByteArray();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *result = ToolResult::failure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        return QByteArray();
    }
    const QByteArray text = file.readAll();
    if (text.isEmpty())
        *result = ToolResult::failure(QStringLiteral("%1 is empty").arg(path));
    return text;
}

QString hashOfFile(const QString &path, QCryptographicHash::Algorithm algorithm)
{
    QFile file(path);
    QCryptographicHash hash(algorithm);
    return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? QString::fromLatin1(hash.result().toHex())
                                                                 : QString();
}

bool isZipFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray magic = file.read(4);
    return magic == QByteArray("PK\x03\x04", 4) || magic == QByteArray("PK\x05\x06", 4);
}

QString keyList(const QStringList &fingerprints)
{
    return (fingerprints.size() == 1 ? QStringLiteral("key ") : QStringLiteral("keys "))
        + (fingerprints.isEmpty() ? QStringLiteral("none") : fingerprints.join(QLatin1String(", ")));
}

enum class SignedFile { Package, Installer };

// A note when the signature would fail in a helper built from this tree: packages are checked with
// its package keys, installers with its update keys.
void noteBuiltInKey(const QString &filePath, const QByteArray &signature, const QString &privateKeyPath,
                    SignedFile kind)
{
    const QString keysPath = QString::fromLatin1(kind == SignedFile::Package ? builtInPublicKeyPath
                                                                             : builtInUpdatePublicKeyPath);
    QString builtIn;
    if (verifyFileSignature(filePath, signature, keysPath, &builtIn)) {
        Console::out(
            kind == SignedFile::Package
                ? QStringLiteral("  key: the helper built with this key (%1) accepts it").arg(builtIn)
                : QStringLiteral("  key: the helper built here starts it: made with its update key %1").arg(builtIn));
        return;
    }
    const QString trusted = keyList(publicKeyFingerprints(keysPath));
    const QString used = SigningKey::fingerprintOfPrivateKeyFile(privateKeyPath);
    if (kind == SignedFile::Package) {
        Console::out(QStringLiteral("  warning: the helper built here trusts the %1, not %2 of %3: only helpers "
                                    "built with that key's public.pem (HELPER_PUBLIC_KEY) accept this signature")
                         .arg(trusted, used, privateKeyPath));
    } else {
        Console::out(QStringLiteral("  warning: the helper built here would refuse this installer: it trusts the "
                                    "update %1, not %2 of %3: only helpers built with that key's public.pem as "
                                    "HELPER_UPDATE_PUBLIC_KEY (by default HELPER_PUBLIC_KEY) start it")
                         .arg(trusted, used, privateKeyPath));
    }
}

int keygen(const QStringList &arguments)
{
    SubcommandParser command(QStringLiteral("keygen"),
                             QStringLiteral("Makes an RSA key pair (%1 bits) as PEM files: private.pem (mode 0600) to "
                                            "sign with, public.pem to build the helper with (HELPER_PUBLIC_KEY), and "
                                            "prints the key's fingerprint, the SHA-256 of the public key's DER form. "
                                            "An existing key is never replaced.")
                                 .arg(SigningKey::keyBits),
                             QStringLiteral("--out DIR"));
    const QCommandLineOption out = command.require(QStringLiteral("out"),
                                                   QStringLiteral("The folder for the key files."),
                                                   QStringLiteral("DIR"));
    if (const int exit = command.parse(arguments, 0); exit >= 0)
        return exit;
    const SigningKey::KeyPairFiles keys = SigningKey::generate(command.value(out));
    if (!keys.result.ok)
        return failed(QStringLiteral("keygen"), keys.result.error);
    Console::out(QStringLiteral("fingerprint %1").arg(keys.fingerprint));
    Console::out(
        QStringLiteral("private key %1 (keep it secret: it signs what helpers start)").arg(keys.privateKeyPath));
    Console::out(
        QStringLiteral("public key  %1 (build the helper with -DHELPER_PUBLIC_KEY=%1)").arg(keys.publicKeyPath));
    return ExitOk;
}

int pack(const QStringList &arguments)
{
    SubcommandParser command(QStringLiteral("pack"),
                             QStringLiteral("Makes a launch package, a ZIP archive of the folder's content: entries "
                                            "sorted, fixed times, Unix modes kept, so the same folder gives the same "
                                            "bytes. Refuses what the helper would not unpack as it is (links, names "
                                            "it reads otherwise, more than it unpacks)."),
                             QStringLiteral("DIR --out FILE"));
    const QCommandLineOption out = command.require(QStringLiteral("out"), QStringLiteral("The archive to write."),
                                                   QStringLiteral("FILE"));
    if (const int exit = command.parse(arguments, 1); exit >= 0)
        return exit;
    const PackagePacker::Summary summary = PackagePacker::pack(command.positional(0), command.value(out));
    if (!summary.result.ok)
        return failed(QStringLiteral("pack"), summary.result.error);
    Console::out(QStringLiteral("%1: %2 files, %3 folders, %4 bytes")
                     .arg(command.value(out))
                     .arg(summary.files)
                     .arg(summary.folders)
                     .arg(summary.bytes));
    return ExitOk;
}

int sign(const QStringList &arguments)
{
    SubcommandParser command(QStringLiteral("sign"),
                             QStringLiteral("Prints the file's signature as the helper checks it (RSA, PKCS #1 v1.5 "
                                            "over SHA-256) in hexadecimal: the text of a manifest's <signature> and of "
                                            "a feed's sparkle:dsaSignature."),
                             QStringLiteral("FILE --key private.pem"));
    const QCommandLineOption key = command.require(QStringLiteral("key"), QStringLiteral("The PEM private key."),
                                                   QStringLiteral("private.pem"));
    if (const int exit = command.parse(arguments, 1); exit >= 0)
        return exit;
    ToolResult result;
    const QByteArray signature = SigningKey::signFile(command.positional(0), command.value(key), &result);
    if (!result.ok)
        return failed(QStringLiteral("sign"), result.error);
    Console::out(QString::fromLatin1(signature));
    return ExitOk;
}

int manifestAdd(const QStringList &arguments)
{
    const QString name = QStringLiteral("manifest add");
    SubcommandParser command(name,
                             QStringLiteral("Writes the manifest's target of the application for the os (made when "
                                            "missing, the file too): the package's URL, its checksum (the cache key), "
                                            "signature and archive type, and the executable; the rest of the manifest "
                                            "stays. The package is checked first as the helper would: unpacked with "
                                            "every rule, the executable a file of it."),
                             QStringLiteral("MANIFEST --app NAME --os OS --url URL [--exec PATH] --package FILE "
                                            "--key private.pem"));
    const QCommandLineOption app = command.require(QStringLiteral("app"), QStringLiteral("The application's name."),
                                                   QStringLiteral("NAME"));
    const QCommandLineOption os = command.require(
        QStringLiteral("os"),
        QStringLiteral("The platform: linux, windows or macos, or with an architecture (linux-x86_64)."),
        QStringLiteral("OS"));
    const QCommandLineOption url = command.require(
        QStringLiteral("url"),
        QStringLiteral("Where the package is served; relative to the manifest's own URL, or whole."),
        QStringLiteral("URL"));
    const QCommandLineOption exec = command.add(QCommandLineOption(
        QStringLiteral("exec"),
        QStringLiteral(
            "The file of the package to start, relative to its folder (default: as the manifest has it; none "
            "for a package that is itself the program)."),
        QStringLiteral("PATH")));
    const QCommandLineOption package = command.require(QStringLiteral("package"), QStringLiteral("The package file."),
                                                       QStringLiteral("FILE"));
    const QCommandLineOption key = command.require(QStringLiteral("key"), QStringLiteral("The PEM private key."),
                                                   QStringLiteral("private.pem"));
    const QCommandLineOption verbose(QStringLiteral("verbose"), QStringLiteral("Prints the helper's log lines too."));
    command.add(verbose);
    if (const int exit = command.parse(arguments, 1); exit >= 0)
        return exit;
    Console::captureLog(command.isSet(verbose));

    const QString manifestPath = command.positional(0);
    ManifestEditor::Target target;
    target.os = command.value(os);
    if (const QString problem = PlatformName::problem(target.os); !problem.isEmpty())
        return usage(name, problem);
    const QString appName = command.value(app);
    if (appName.isEmpty() || !isSafePathComponent(appName))
        return usage(name,
                     QStringLiteral("the application name must be a single file name (no /, \\ or :, not . or ..)"));
    target.url = command.value(url);
    const QUrl packageUrl = placeholderManifestUrl.resolved(QUrl(target.url, QUrl::StrictMode));
    if (!QUrl(target.url, QUrl::StrictMode).isValid() || !isWebUrl(packageUrl))
        return usage(name, QStringLiteral("--url must be an https or http address, or one relative to the manifest"));

    ToolResult result;
    const QByteArray existing = readExisting(manifestPath, &result);
    if (!result.ok)
        return failed(name, result.error);
    const ManifestEditor::Existing found = ManifestEditor::find(existing, appName, target.os);
    if (!found.result.ok)
        return failed(name, QStringLiteral("%1: %2").arg(manifestPath, found.result.error));
    target.executableName = command.isSet(exec) ? command.value(exec) : found.executableName;

    const QString packagePath = command.value(package);
    if (!QFileInfo(packagePath).isFile())
        return failed(name, QStringLiteral("%1 is no file").arg(packagePath));
    target.archiveType = isZipFile(packagePath) ? QStringLiteral("zip") : QString();
    target.md5 = hashOfFile(packagePath, QCryptographicHash::Md5);
    const QString packageFileName = packageUrl.fileName(QUrl::FullyDecoded);
    // Checked before anything is signed; any signature text makes the target complete.
    ManifestTarget asRead {
        true, target.os, target.url, target.md5, QStringLiteral("0"), target.archiveType, target.executableName};
    // Where the manifest will be served is not known here: verify checks the loopback rule.
    if (const QString problem = targetProblem(asRead, packageUrl, packageUrl, packageFileName); !problem.isEmpty())
        return usage(name, QStringLiteral("the helper would never use this target: %1").arg(problem));
    if (target.archiveType == QLatin1String("zip") && target.executableName.isEmpty())
        return failed(name,
                      QStringLiteral("missing executable: %1 is a ZIP archive, which cannot run: name the file "
                                     "to start with --exec")
                          .arg(packagePath));

    target.signature = QString::fromLatin1(SigningKey::signFile(packagePath, command.value(key), &result));
    if (!result.ok)
        return failed(name, result.error);

    // The package as the helper unpacks it, under the file name of its URL in a folder of its own.
    QTemporaryDir scratch;
    const QString copy = QDir(scratch.path()).absoluteFilePath(packageFileName);
    if (!scratch.isValid() || !QFile::copy(packagePath, copy))
        return failed(name, QStringLiteral("cannot copy %1 to a scratch folder").arg(packagePath));
    QStringList files;
    const CheckOutcome unpacked = PackageChecks::unpack(copy, target.archiveType, &files);
    if (!unpacked.passed)
        return failed(name,
                      QStringLiteral("the helper cannot unpack %1 (%2 %3): %4")
                          .arg(packagePath)
                          .arg(unpacked.code)
                          .arg(unpacked.text, unpacked.reason));
    const CheckOutcome executable = PackageChecks::executable(copy, files, target.executableName, target.archiveType);
    if (!executable.passed)
        return failed(name, QStringLiteral("missing executable: %1").arg(executable.reason));

    const QByteArray written = ManifestEditor::write(existing, appName, target, &result);
    if (!result.ok)
        return failed(name, QStringLiteral("%1: %2").arg(manifestPath, result.error));
    result = saveFile(manifestPath, written);
    if (!result.ok)
        return failed(name, result.error);

    Console::out(QStringLiteral("%1: app %2, target %3 %4: %5, md5 %6 (the cache key), %7, executable %8")
                     .arg(manifestPath, appName, target.os,
                          found.hasTarget ? QStringLiteral("updated") : QStringLiteral("added"), target.url, target.md5,
                          target.archiveType.isEmpty() ? QStringLiteral("no archive") : target.archiveType,
                          executable.detail));
    noteBuiltInKey(packagePath, target.signature.toLatin1(), command.value(key), SignedFile::Package);
    // What a machine of that platform now chooses from the document.
    QList<ManifestApp> apps;
    XmlParser parser(nullptr, &apps);
    const LaunchPlatform platform = PlatformName::platformFor(target.os);
    if (parser.parse(QString::fromUtf8(written))) {
        const LaunchTarget chosen = chooseLaunchTarget(apps, appName, placeholderManifestUrl, platform);
        if (!chosen.found || chosen.signature != target.signature)
            Console::out(QStringLiteral("  warning: a later target of %1 wins on %2: remove it, or run manifest add "
                                        "with its os")
                             .arg(appName, platform.platform));
    }
    Console::takeLoggedErrors();
    return ExitOk;
}

int verify(const QStringList &arguments)
{
    SubcommandParser command(
        QStringLiteral("verify"),
        QStringLiteral("Reads the manifest exactly as the helper does, with the helper's own code: "
                       "its download (up to 5 redirects, to https only; at most 1 MiB), the target choice for the "
                       "platform (the last matching target wins), the package's download and "
                       "signature, its unpacking into a scratch folder with every rule, and the "
                       "executable. Prints each check with pass, or with the helper's result code, "
                       "its text and the reason. A local manifest is read as if it were served; "
                       "its relative package URLs are read beside it."),
        QStringLiteral("MANIFEST|URL [--key public.pem ...] [--app NAME] [--os OS]"));
    const QCommandLineOption key = command.add(QCommandLineOption(
        QStringLiteral("key"),
        QStringLiteral("A file of trusted PEM public keys (every key in it is trusted); may be given several times. "
                       "Default: the keys built into the helper."),
        QStringLiteral("public.pem")));
    const QCommandLineOption app = command.add(QCommandLineOption(
        QStringLiteral("app"), QStringLiteral("The application to check (default: each one of the manifest)."),
        QStringLiteral("NAME")));
    const QCommandLineOption os = command.add(
        QCommandLineOption(QStringLiteral("os"),
                           QStringLiteral("The platform to choose for (default: this machine's, %1).")
                               .arg(LaunchPlatform::current().platform),
                           QStringLiteral("OS")));
    const QCommandLineOption verbose(QStringLiteral("verbose"), QStringLiteral("Prints the helper's log lines too."));
    command.add(verbose);
    if (const int exit = command.parse(arguments, 1); exit >= 0)
        return exit;
    Console::captureLog(command.isSet(verbose));

    ManifestVerifier::Options options;
    options.manifest = command.positional(0);
    options.app = command.value(app);
    options.platform = LaunchPlatform::current();
    if (command.isSet(os)) {
        if (const QString problem = PlatformName::problem(command.value(os)); !problem.isEmpty())
            return usage(QStringLiteral("verify"), problem);
        options.platform = PlatformName::platformFor(command.value(os));
    }
    options.keyPaths = command.values(key);
    for (const QString &path : qAsConst(options.keyPaths)) {
        // An empty path would mean the built-in keys to the helper's functions.
        if (path.isEmpty() || publicKeyFingerprints(path).isEmpty())
            return usage(QStringLiteral("verify"), QStringLiteral("--key %1 holds no PEM public key").arg(path));
    }

    // The helper's trust for its downloads: the system's roots and KESTROVIA_HELPER_CA_CERTIFICATES,
    // and its time limits, KESTROVIA_HELPER_TIMINGS over the defaults (the tool's composition root).
    installDefaultCaCertificates();
    options.timings = Timings::current();
    ManifestVerifier verifier(options);
    QEventLoop loop;
    bool passed = false;
    QObject::connect(&verifier, &ManifestVerifier::finished, &loop, [&](bool ok) {
        passed = ok;
        loop.quit();
    });
    verifier.start();
    loop.exec();
    return passed ? ExitOk : ExitCheckFailed;
}

int feedAddItem(const QStringList &arguments)
{
    const QString name = QStringLiteral("feed add-item");
    SubcommandParser command(
        name,
        QStringLiteral("Writes the update item of a helper release into the appcast feed (made "
                       "when missing): the installer's URL, length and signature, the build number "
                       "as sparkle:version, the platform and the release notes, as the helper's "
                       "update check reads them. An item of the same build and os is replaced; the "
                       "rest of the feed stays."),
        QStringLiteral("FEED --installer FILE --url URL --version V --build N --os OS --notes URL "
                       "--key private.pem [--silent] [--critical] [--beta] [--minimum-build N] "
                       "[--title TEXT]"));
    const QCommandLineOption installer = command.require(QStringLiteral("installer"),
                                                         QStringLiteral("The installer (the .run file)."),
                                                         QStringLiteral("FILE"));
    const QCommandLineOption url = command.require(QStringLiteral("url"),
                                                   QStringLiteral("Where the installer is served (https)."),
                                                   QStringLiteral("URL"));
    const QCommandLineOption version = command.require(QStringLiteral("version"),
                                                       QStringLiteral("The product version, for the title (1.2.2)."),
                                                       QStringLiteral("V"));
    const QCommandLineOption build = command.require(
        QStringLiteral("build"), QStringLiteral("The build number that helpers compare with their own (363)."),
        QStringLiteral("N"));
    const QCommandLineOption os = command.require(
        QStringLiteral("os"), QStringLiteral("The platform: linux, or with an architecture (linux-x86_64)."),
        QStringLiteral("OS"));
    const QCommandLineOption notes = command.require(QStringLiteral("notes"),
                                                     QStringLiteral("The release notes' web page."),
                                                     QStringLiteral("URL"));
    const QCommandLineOption key = command.require(QStringLiteral("key"), QStringLiteral("The PEM private key."),
                                                   QStringLiteral("private.pem"));
    const QCommandLineOption title = command.add(
        QCommandLineOption(QStringLiteral("title"), QStringLiteral("The item's title (default: Kestrovia Helper V)."),
                           QStringLiteral("TEXT")));
    const QCommandLineOption minimum = command.add(
        QCommandLineOption(QStringLiteral("minimum-build"),
                           QStringLiteral("Only helpers of at least this build take it."), QStringLiteral("N")));
    const QCommandLineOption silent(QStringLiteral("silent"),
                                    QStringLiteral("Installs without asking (ks:silentUpdate)."));
    const QCommandLineOption critical(QStringLiteral("critical"),
                                      QStringLiteral("An important update, never skipped (sparkle:criticalUpdate)."));
    const QCommandLineOption beta(QStringLiteral("beta"),
                                  QStringLiteral("Offered to beta builds only (ks:betaBuild)."));
    command.add(silent);
    command.add(critical);
    command.add(beta);
    if (const int exit = command.parse(arguments, 1); exit >= 0)
        return exit;
    Console::captureLog(false);

    FeedEditor::Item item;
    item.os = command.value(os);
    if (const QString problem = PlatformName::problem(item.os); !problem.isEmpty())
        return usage(name, problem);
    static const QRegularExpression buildNumber(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    item.build = command.value(build);
    item.minimumBuild = command.value(minimum);
    if (!buildNumber.match(item.build).hasMatch()
        || (!item.minimumBuild.isEmpty() && !buildNumber.match(item.minimumBuild).hasMatch()))
        return usage(name, QStringLiteral("build numbers are numbers, optionally dotted (363)"));
    item.installerUrl = command.value(url);
    item.notesUrl = command.value(notes);
    for (const QString &address : {item.installerUrl, item.notesUrl}) {
        if (!isWebUrl(QUrl(address, QUrl::StrictMode)) || QUrl(address).isRelative())
            return usage(name, QStringLiteral("%1 is no https or http address").arg(address));
    }
    if (QUrl(item.installerUrl).fileName().isEmpty())
        return usage(name,
                     QStringLiteral("--url names no file: the helper saves and starts the installer under its name"));
    const QString productVersion = command.value(version);
    if (productVersion.isEmpty())
        return usage(name, QStringLiteral("--version is empty"));
    item.title = command.isSet(title) ? command.value(title) : QStringLiteral("Kestrovia Helper ") + productVersion;
    item.silent = command.isSet(silent);
    item.critical = command.isSet(critical);
    item.beta = command.isSet(beta);
    item.pubDate = QDateTime::currentDateTimeUtc().toString(Qt::RFC2822Date);

    const QString installerPath = command.value(installer);
    if (!QFileInfo(installerPath).isFile())
        return failed(name, QStringLiteral("%1 is no file").arg(installerPath));
    item.length = QFileInfo(installerPath).size();
    ToolResult result;
    item.signature = QString::fromLatin1(SigningKey::signFile(installerPath, command.value(key), &result));
    if (!result.ok)
        return failed(name, result.error);

    const QString feedPath = command.positional(0);
    const QByteArray existing = readExisting(feedPath, &result);
    if (!result.ok)
        return failed(name, result.error);
    bool replaced = false;
    const QByteArray written = FeedEditor::write(existing, item, &result, &replaced);
    if (!result.ok)
        return failed(name, QStringLiteral("%1: %2").arg(feedPath, result.error));

    // The item as the helper's update check reads it.
    QList<AppcastUpdate> updates;
    AppcastReader parser(nullptr, &updates);
    bool read = false;
    if (parser.parse(QString::fromUtf8(written))) {
        for (const AppcastUpdate &update : qAsConst(updates)) {
            for (const AppcastEnclosure &enclosure : update.enclosures) {
                read = read
                    || (enclosure.url == item.installerUrl && enclosure.os == item.os && enclosure.version == item.build
                        && enclosure.dsaSignature == item.signature);
            }
        }
    }
    if (!read)
        return failed(
            name, QStringLiteral("%1: the helper would not read the new item (an XML fault before it?)").arg(feedPath));
    result = saveFile(feedPath, written);
    if (!result.ok)
        return failed(name, result.error);

    Console::out(QStringLiteral("%1: item \"%2\" %3: build %4 for %5, %6 bytes, signed")
                     .arg(feedPath, item.title, replaced ? QStringLiteral("replaced") : QStringLiteral("added"),
                          item.build, item.os)
                     .arg(item.length));
    if (item.length > std::numeric_limits<int>::max())
        Console::out(QStringLiteral("  warning: the helper reads a length over 2 GiB as 0 (its progress bar then "
                                    "grows with the download)"));
    noteBuiltInKey(installerPath, item.signature.toLatin1(), command.value(key), SignedFile::Installer);
    Console::out(QStringLiteral("  offered to helpers on %1 whose build is older than %2%3")
                     .arg(item.os, item.build,
                          item.minimumBuild.isEmpty() ? QString()
                                                      : QStringLiteral(" and at least %1").arg(item.minimumBuild)));
    return ExitOk;
}

int verifyInstaller(const QStringList &arguments)
{
    const QString name = QStringLiteral("verify-installer");
    SubcommandParser command(name,
                             QStringLiteral("Checks a helper installer as the helper does before it starts one: its "
                                            "signature against the update keys built into the helper "
                                            "(HELPER_UPDATE_PUBLIC_KEY), and whether a file of its name is started at "
                                            "all. The signature is that of every update item of the feed whose URL "
                                            "names a file of the installer's name, or the one given."),
                             QStringLiteral("FILE --feed FEED|--signature HEX [--key public.pem ...]"));
    const QCommandLineOption feed = command.add(QCommandLineOption(
        QStringLiteral("feed"), QStringLiteral("The appcast feed (a local file) whose items name the installer."),
        QStringLiteral("FEED")));
    const QCommandLineOption signature = command.add(QCommandLineOption(
        QStringLiteral("signature"), QStringLiteral("The signature text, without a feed."), QStringLiteral("HEX")));
    const QCommandLineOption key = command.add(QCommandLineOption(
        QStringLiteral("key"),
        QStringLiteral("A file of trusted PEM public keys (every key in it is trusted); may be given several times. "
                       "Default: the update keys built into the helper."),
        QStringLiteral("public.pem")));
    if (const int exit = command.parse(arguments, 1); exit >= 0)
        return exit;
    Console::captureLog(false);
    if (command.isSet(feed) == command.isSet(signature))
        return usage(name, QStringLiteral("either --feed or --signature is needed"));

    InstallerChecks::Options options;
    options.installerPath = command.positional(0);
    options.feedPath = command.value(feed);
    options.signature = command.value(signature);
    options.keyPaths = command.values(key);
    for (const QString &path : qAsConst(options.keyPaths)) {
        if (path.isEmpty() || publicKeyFingerprints(path).isEmpty())
            return usage(name, QStringLiteral("--key %1 holds no PEM public key").arg(path));
    }
    return InstallerChecks::run(options) ? ExitOk : ExitCheckFailed;
}

int launch(const QStringList &arguments)
{
    SubcommandParser command(QStringLiteral("launch"),
                             QStringLiteral("Asks the running helper of this user to launch the application of the "
                                            "manifest, as a native tool, and prints the progress and the result code "
                                            "(standard error) and the task's output (standard output) until the task "
                                            "ends. Ctrl-C stops the heartbeats, so the helper ends the task."),
                             QStringLiteral("URL APP [--arg A]... [--heartbeat SECONDS] [--task-id ID]"));
    const QCommandLineOption argument = command.add(QCommandLineOption(
        QStringLiteral("arg"), QStringLiteral("An argument for the application; may be given several times."),
        QStringLiteral("A")));
    const QCommandLineOption heartbeat = command.add(
        QCommandLineOption(QStringLiteral("heartbeat"),
                           QStringLiteral("The heartbeat period in seconds (default %1, at least %2).")
                               .arg(LaunchSession::defaultHeartbeat)
                               .arg(LaunchSession::minimumHeartbeat),
                           QStringLiteral("SECONDS")));
    const QCommandLineOption taskId = command.add(QCommandLineOption(
        QStringLiteral("task-id"), QStringLiteral("The task's id (default: a new one)."), QStringLiteral("ID")));
    if (const int exit = command.parse(arguments, 2); exit >= 0)
        return exit;
    Console::captureLog(false);

    LaunchSession::Options options;
    options.manifestUrl = command.positional(0);
    options.app = command.positional(1);
    options.arguments = command.values(argument);
    options.taskId = command.isSet(taskId)
        ? command.value(taskId)
        : QLatin1String("publish-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool ok = true;
    options.heartbeat = command.isSet(heartbeat) ? command.value(heartbeat).toInt(&ok)
                                                 : LaunchSession::defaultHeartbeat;
    if (!ok || options.heartbeat < LaunchSession::minimumHeartbeat)
        return usage(QStringLiteral("launch"),
                     QStringLiteral("--heartbeat must be a number of seconds, at least %1")
                         .arg(LaunchSession::minimumHeartbeat));
    for (const QString &value : qAsConst(options.arguments)) {
        if (value.contains(QLatin1Char(' ')))
            return usage(
                QStringLiteral("launch"),
                QStringLiteral("the helper splits the command line at every space: an argument cannot hold one"));
    }
    // The helper reads at most 1023 bytes of each form value.
    for (const QString &value :
         {options.manifestUrl, options.app, options.arguments.join(QLatin1Char(' ')), options.taskId}) {
        if (value.toUtf8().size() > 1023)
            return usage(QStringLiteral("launch"), QStringLiteral("the helper reads at most 1023 bytes of each value"));
    }
    return LaunchSession::run(options);
}

const QList<Command> &commands()
{
    static const QList<Command> list {
        {QStringLiteral("keygen"), QStringLiteral("make an RSA key pair and print its fingerprint"), keygen},
        {QStringLiteral("pack"), QStringLiteral("make a launch package (ZIP) of a folder, the same bytes every time"),
         pack},
        {QStringLiteral("sign"), QStringLiteral("print a file's signature for <signature> or a feed item"), sign},
        {QStringLiteral("manifest add"), QStringLiteral("write an application's target into a launch manifest"),
         manifestAdd},
        {QStringLiteral("verify"), QStringLiteral("check a manifest and its packages as the helper does"), verify},
        {QStringLiteral("feed add-item"), QStringLiteral("write a helper release into the update feed"), feedAddItem},
        {QStringLiteral("verify-installer"), QStringLiteral("check a helper installer against the update keys"),
         verifyInstaller},
        {QStringLiteral("launch"), QStringLiteral("launch through the running helper and follow the task"), launch},
    };
    return list;
}

QString overview()
{
    QString text = QStringLiteral("Usage: %1 COMMAND [options]\n"
                                  "The maker's tool for launch packages, manifests and update feeds, built from the "
                                  "helper's own code.\n\nCommands:\n")
                       .arg(programName);
    for (const Command &command : commands())
        text += QStringLiteral("  %1%2\n").arg(command.name.leftJustified(18), command.summary);
    text += QStringLiteral("\n'%1 COMMAND --help' shows a command's options.\n"
                           "Exit codes: 0 ok, 1 a check failed, 2 usage, 130 a launch stopped by Ctrl-C.")
                .arg(programName);
    return text;
}

} // namespace

int PublishTool::run(const QStringList &arguments)
{
    // Nothing of this tool may reach the helper's log or open its settings.
    Console::captureLog(false);
    const QStringList rest = arguments.mid(1);
    if (rest.isEmpty()) {
        Console::err(overview());
        return ExitUsage;
    }
    const QString first = rest.first();
    if (first == QLatin1String("--help") || first == QLatin1String("-h") || first == QLatin1String("help")) {
        Console::out(overview());
        return ExitOk;
    }
    if (first == QLatin1String("--version")) {
        Console::out(QStringLiteral("%1 %2").arg(programName, QCoreApplication::applicationVersion()));
        return ExitOk;
    }
    for (const Command &command : commands()) {
        const QStringList words = command.name.split(QLatin1Char(' '));
        if (rest.mid(0, words.size()) == words)
            return command.run(rest.mid(words.size()));
    }
    Console::err(QStringLiteral("%1: unknown command '%2'\n\n%3").arg(programName, first, overview()));
    return ExitUsage;
}

} // namespace KesHelper
