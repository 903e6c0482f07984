#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testenvironment.h"
#include "testfiles.h"
#include "testpki.h"
#include "verifiedpackages.h"

using namespace HelperTest;

namespace {

QString hexSignature(const QByteArray &data)
{
    return QString::fromLatin1(signSha256(readFile(QStringLiteral(HELPER_TEST_PRIVATE_KEY)), data).toHex());
}

// Sets both times of the file to the given ones, as `touch -d` can; the status-change time moves.
bool setTimes(const QString &path, const struct stat &times)
{
    const struct timespec both[2] = {times.st_atim, times.st_mtim};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), both, 0) == 0;
}

// Counts the opens of a file from its making on (inotify): a full check opens the file to hash it,
// a reused one only looks at its state.
class OpenCounter final
{
public:
    explicit OpenCounter(const QString &path)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0 && ::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN) < 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~OpenCounter()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Q_DISABLE_COPY(OpenCounter)

    bool isValid() const { return m_fd >= 0; }
    // The opens since the last call.
    int opens()
    {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t offset = 0; offset < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
                if (event->mask & IN_OPEN)
                    ++count;
                offset += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return count;
    }

private:
    int m_fd;
};

} // namespace

// A relaunch of an unchanged copy reuses this process's check; any change to the file since means a
// full check, which a changed file fails.
class TestVerifiedPackages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void unchangedCopyIsNotHashedAgain();
    void changedCopyIsCheckedAgain_data();
    void changedCopyIsCheckedAgain();
    void fileChangedDuringTheCheckIsNotRemembered_data();
    void fileChangedDuringTheCheckIsNotRemembered();

private:
    QTemporaryDir m_folder;
    QByteArray m_package;
    QString m_signature;
};

void TestVerifiedPackages::initTestCase()
{
    QVERIFY(m_folder.isValid());
    for (int i = 0; i < 20000; ++i)
        m_package += "package line " + QByteArray::number(i) + '\n';
    m_signature = hexSignature(m_package);
}

void TestVerifiedPackages::unchangedCopyIsNotHashedAgain()
{
    const QString path = m_folder.filePath(QStringLiteral("same.zip"));
    QVERIFY(writeFile(path, m_package));
    KesHelper::VerifiedPackages verified;
    OpenCounter counter(path);
    QVERIFY(counter.isValid());

    QVERIFY(verified.verify(path, m_signature));
    QVERIFY(counter.opens() > 0);
    QVERIFY(verified.verify(path, m_signature.toUpper()));
    QVERIFY(verified.verify(path, m_signature));
    QCOMPARE(counter.opens(), 0);

    // Another signature is another check, and this one fails.
    QVERIFY(!verified.verify(path, hexSignature(m_package + "other")));
    QVERIFY(counter.opens() > 0);
    // A process that starts again knows nothing of earlier checks.
    KesHelper::VerifiedPackages restarted;
    QVERIFY(restarted.verify(path, m_signature));
    QVERIFY(counter.opens() > 0);
}

void TestVerifiedPackages::changedCopyIsCheckedAgain_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("a byte flipped in place, times set back") << QStringLiteral("flip");
    QTest::newRow("replaced by another file, times set back") << QStringLiteral("replace");
    QTest::newRow("same bytes, times set back") << QStringLiteral("touch");
}

void TestVerifiedPackages::changedCopyIsCheckedAgain()
{
    QFETCH(QString, change);
    const QString path = m_folder.filePath(change + QLatin1String(".zip"));
    QVERIFY(writeFile(path, m_package));
    KesHelper::VerifiedPackages verified;
    QVERIFY(verified.verify(path, m_signature));
    struct stat before
    {
    };
    QVERIFY(::stat(QFile::encodeName(path).constData(), &before) == 0);

    QByteArray changed = m_package;
    if (change == QLatin1String("flip")) {
        changed[changed.size() / 2] = char(changed.at(changed.size() / 2) ^ 1);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(changed.size() / 2));
        QVERIFY(file.write(changed.constData() + changed.size() / 2, 1) == 1);
        file.close();
    } else if (change == QLatin1String("replace")) {
        changed[0] = 'P';
        const QString other = path + QLatin1String(".new");
        QVERIFY(writeFile(other, changed));
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
    }
    QVERIFY(setTimes(path, before));

    // The full check runs again: a changed file fails it, the same bytes pass it.
    OpenCounter counter(path);
    QVERIFY(counter.isValid());
    QCOMPARE(verified.verify(path, m_signature), changed == m_package);
    QVERIFY(counter.opens() > 0);
    QCOMPARE(verified.verify(path, m_signature), changed == m_package);
}

void TestVerifiedPackages::fileChangedDuringTheCheckIsNotRemembered_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("once");

    // "once": at the point of the check named by the row.
    QTest::newRow("rewritten in place once open") << QStringLiteral("rewrite") << false;
    QTest::newRow("rewritten in place once read") << QStringLiteral("rewrite") << true;
    QTest::newRow("replaced once open") << QStringLiteral("replace") << false;
    // The link leads to a copy that verifies while the file is opened, and back to the one that
    // does not before the check looks at the path again: that file itself never changed.
    QTest::newRow("link turned to another file and back") << QStringLiteral("relink") << false;
}

// Another program changes the package while it is checked: whatever the check read, what the path
// holds afterwards is checked in full again, and a file that does not verify never passes.
void TestVerifiedPackages::fileChangedDuringTheCheckIsNotRemembered()
{
    QFETCH(QString, change);
    QFETCH(bool, once);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QByteArray bad = m_package;
    bad[bad.size() / 2] = char(bad.at(bad.size() / 2) ^ 1);
    const QString good = folder.filePath(QStringLiteral("good.zip"));
    const QString tampered = folder.filePath(QStringLiteral("tampered.zip"));
    QVERIFY(writeFile(good, m_package));
    QVERIFY(writeFile(tampered, bad));
    const QString path = folder.filePath(QStringLiteral("package.zip"));
    const auto relink = [&path](const QString &target) {
        const QString link = path + QLatin1String(".link");
        QVERIFY(QFile::link(target, link));
        QVERIFY(::rename(QFile::encodeName(link).constData(), QFile::encodeName(path).constData()) == 0);
    };
    if (change == QLatin1String("relink"))
        relink(tampered);
    else
        QVERIFY(writeFile(path, m_package));

    KesHelper::VerifiedPackages verified;
    verified.setCheckObserver([&](KesHelper::VerifiedPackages::CheckStep step) {
        const bool read = step == KesHelper::VerifiedPackages::CheckStep::Read;
        if (change == QLatin1String("relink")) {
            relink(read ? tampered : good);
        } else if (read == once) {
            if (change == QLatin1String("rewrite")) {
                QFile file(path);
                QVERIFY(file.open(QIODevice::ReadWrite));
                QVERIFY(file.seek(bad.size() / 2));
                QVERIFY(file.write(bad.constData() + bad.size() / 2, 1) == 1);
            } else {
                QVERIFY(QFile::copy(tampered, path + QLatin1String(".new")));
                QVERIFY(::rename(QFile::encodeName(path + QLatin1String(".new")).constData(),
                                 QFile::encodeName(path).constData())
                        == 0);
            }
        }
    });
    // Its verdict is on what it read, which the change may or may not have reached.
    (void)verified.verify(path, m_signature);
    verified.setCheckObserver({});
    QCOMPARE(readFile(path), bad);
    // Checked in full again: the file (the link's target) is opened.
    OpenCounter counter(path);
    QVERIFY(counter.isValid());
    QVERIFY(!verified.verify(path, m_signature));
    QVERIFY(counter.opens() > 0);
}

HELPER_TEST_MAIN(TestVerifiedPackages)
#include "tst_verifiedpackages.moc"
