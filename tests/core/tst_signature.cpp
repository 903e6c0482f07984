#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "signature.h"
#include "testenvironment.h"
#include "testpki.h"

using KesHelper::publicKeyFingerprint;
using KesHelper::publicKeyFingerprints;
using KesHelper::verifyDigestSignature;
using KesHelper::verifyFileSignature;
using KesHelper::verifySignature;

// Every case runs through the three forms, the in-memory one, the streaming file one and the one
// over a digest computed while downloading, which must agree.
class TestSignature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void verify_data();
    void verify();
    void builtInKeyIsTheDefault();
    void unreadableFileFails();
    void digestOfAnotherLengthFails();
    void fingerprintIsThatOfTheOpensslTool();
    void fingerprintsOfAKeyFile_data();
    void fingerprintsOfAKeyFile();
    void rotation_data();
    void rotation();

private:
    QString writeFile(const QString &name, const QByteArray &content);

    QTemporaryDir m_folder;
    HelperTest::KeyPair m_keys;
    HelperTest::KeyPair m_otherKeys;
    QString m_keyPath;
};

QString TestSignature::writeFile(const QString &name, const QByteArray &content)
{
    const QString path = m_folder.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return QString();
    return path;
}

void TestSignature::initTestCase()
{
    QVERIFY(m_folder.isValid());
    m_keys = HelperTest::generateRsaKeyPair();
    m_otherKeys = HelperTest::generateRsaKeyPair();
    m_keyPath = writeFile(QStringLiteral("public.pem"), m_keys.publicPem);
    QVERIFY(!m_keyPath.isEmpty());
}

void TestSignature::verify_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("hexSignature");
    QTest::addColumn<QString>("keyPath");
    QTest::addColumn<bool>("expected");

    // Larger than the streaming chunk and not a multiple of it, so the last chunk is partial.
    QByteArray large(3 * 1048576 + 12345, Qt::Uninitialized);
    for (int i = 0; i < large.size(); ++i)
        large[i] = char((quint32(i) * 7919u) >> 3);
    const QByteArray small = QByteArrayLiteral("launch package\n");
    const QByteArray sign = HelperTest::signSha256(m_keys.privatePem, small).toHex();
    const QByteArray signLarge = HelperTest::signSha256(m_keys.privatePem, large).toHex();
    QByteArray changed = large;
    changed[changed.size() - 1] = char(changed.at(changed.size() - 1) ^ 1);

    QByteArray spaced;
    for (int i = 0; i < sign.size(); i += 2)
        spaced += sign.mid(i, 2) + (i % 32 == 30 ? "\r\n" : " ");

    QTest::newRow("good") << small << sign << m_keyPath << true;
    QTest::newRow("good, large") << large << signLarge << m_keyPath << true;
    QTest::newRow("last byte changed") << changed << signLarge << m_keyPath << false;
    QTest::newRow("upper-case digits") << small << sign.toUpper() << m_keyPath << true;
    QTest::newRow("separators are skipped") << small << spaced << m_keyPath << true;
    QTest::newRow("empty signature") << small << QByteArray() << m_keyPath << false;
    QTest::newRow("not hexadecimal") << small << QByteArray("signature") << m_keyPath << false;
    QTest::newRow("signature cut short") << small << sign.left(sign.size() - 2) << m_keyPath << false;
    QTest::newRow("signature with an extra byte") << small << sign + "00" << m_keyPath << false;
    QTest::newRow("other key's signature")
        << small << HelperTest::signSha256(m_otherKeys.privatePem, small).toHex() << m_keyPath << false;
    QTest::newRow("empty data") << QByteArray() << HelperTest::signSha256(m_keys.privatePem, QByteArray()).toHex()
                                << m_keyPath << true;
    QTest::newRow("missing key file") << small << sign << m_folder.filePath(QStringLiteral("missing.pem")) << false;
    QTest::newRow("key file without a key")
        << small << sign << writeFile(QStringLiteral("garbage.pem"), "-----BEGIN PUBLIC KEY-----\nAAAA\n") << false;
    QTest::newRow("private key as key file")
        << small << sign << writeFile(QStringLiteral("private.pem"), m_keys.privatePem) << false;
    QTest::newRow("key file is a folder") << small << sign << m_folder.path() << false;
}

void TestSignature::verify()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, hexSignature);
    QFETCH(QString, keyPath);
    QFETCH(bool, expected);

    QCOMPARE(verifySignature(data, hexSignature, keyPath), expected);
    const QString dataPath = writeFile(QStringLiteral("data.bin"), data);
    QVERIFY(!dataPath.isEmpty());
    QCOMPARE(verifyFileSignature(dataPath, hexSignature, keyPath), expected);
    QCOMPARE(verifyDigestSignature(QCryptographicHash::hash(data, QCryptographicHash::Sha256), hexSignature, keyPath),
             expected);
}

void TestSignature::builtInKeyIsTheDefault()
{
    // The built-in key has no private key here, so only its use can be shown: a signature by it
    // verifies for neither form of the path, while the test's own key accepts the same signature.
    const QByteArray data = QByteArrayLiteral("installer");
    const QByteArray sign = HelperTest::signSha256(m_keys.privatePem, data).toHex();
    QVERIFY(verifySignature(data, sign, m_keyPath));
    QVERIFY(!verifySignature(data, sign, QString()));
    QVERIFY(!verifySignature(data, sign, QString::fromLatin1(KesHelper::builtInPublicKeyPath)));

    // Replacing the key file's content shows which file an empty path reads: the resource.
    QFile resource(QString::fromLatin1(KesHelper::builtInPublicKeyPath));
    QVERIFY(resource.open(QIODevice::ReadOnly));
    const QByteArray builtInPem = resource.readAll();
    QVERIFY(builtInPem.startsWith("-----BEGIN PUBLIC KEY-----"));
    QVERIFY(!verifySignature(data, sign, writeFile(QStringLiteral("copy.pem"), builtInPem)));
}

void TestSignature::unreadableFileFails()
{
    const QByteArray sign = HelperTest::signSha256(m_keys.privatePem, QByteArray()).toHex();
    QVERIFY(!verifyFileSignature(m_folder.filePath(QStringLiteral("absent.bin")), sign, m_keyPath));
    QVERIFY(!verifyFileSignature(m_folder.path(), sign, m_keyPath));
}

void TestSignature::digestOfAnotherLengthFails()
{
    const QByteArray data = QByteArrayLiteral("package");
    const QByteArray sign = HelperTest::signSha256(m_keys.privatePem, data).toHex();
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    QVERIFY(verifyDigestSignature(digest, sign, m_keyPath));
    QVERIFY(!verifyDigestSignature(digest.left(31), sign, m_keyPath));
    QVERIFY(!verifyDigestSignature(digest + '\0', sign, m_keyPath));
    QVERIFY(!verifyDigestSignature(QByteArray(), sign, m_keyPath));
    // Nor does the digest of another algorithm pass for it.
    QVERIFY(!verifyDigestSignature(QCryptographicHash::hash(data, QCryptographicHash::Sha3_256), sign, m_keyPath));
}

void TestSignature::fingerprintIsThatOfTheOpensslTool()
{
    const QString fingerprint = publicKeyFingerprint(m_keys.publicPem);
    QCOMPARE(fingerprint.size(), 64);
    QCOMPARE(fingerprint, HelperTest::opensslKeyFingerprint(m_keys.publicPem));
    QCOMPARE(publicKeyFingerprint(m_otherKeys.publicPem), HelperTest::opensslKeyFingerprint(m_otherKeys.publicPem));
    QVERIFY(publicKeyFingerprint(m_otherKeys.publicPem) != fingerprint);
    // The same key in other line ends is the same key.
    QCOMPARE(publicKeyFingerprint(QByteArray(m_keys.publicPem).replace("\n", "\r\n")), fingerprint);
    QCOMPARE(publicKeyFingerprint(m_keys.privatePem), QString());
    QCOMPARE(publicKeyFingerprint(QByteArray()), QString());
}

void TestSignature::fingerprintsOfAKeyFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("expected");

    const QString one = HelperTest::opensslKeyFingerprint(m_keys.publicPem);
    const QString other = HelperTest::opensslKeyFingerprint(m_otherKeys.publicPem);
    QTest::newRow("one key") << m_keys.publicPem << QStringList {one};
    QTest::newRow("two keys, in the file's order")
        << m_otherKeys.publicPem + m_keys.publicPem << QStringList {other, one};
    // Comments between the blocks, and blocks of other kinds, are passed over.
    QTest::newRow("with a private key and text between")
        << "old key, until June:\n" + m_otherKeys.publicPem + m_keys.privatePem + "\nnew key:\n" + m_keys.publicPem
        << QStringList {other, one};
    QTest::newRow("no key") << QByteArray("not a key\n") << QStringList();
}

void TestSignature::fingerprintsOfAKeyFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, expected);
    QCOMPARE(publicKeyFingerprints(writeFile(QStringLiteral("keys.pem"), content)), expected);
}

void TestSignature::rotation_data()
{
    QTest::addColumn<QString>("trusted");
    QTest::addColumn<QString>("signer");
    QTest::addColumn<QString>("verifiedBy");

    // "old" and "new" stand for the two key pairs; the helper trusts the keys of a file.
    const QMap<QString, QByteArray> files {
        {QStringLiteral("old"), m_keys.publicPem},
        {QStringLiteral("new"), m_otherKeys.publicPem},
        {QStringLiteral("both"), m_keys.publicPem + m_otherKeys.publicPem},
        {QStringLiteral("both, new first"), m_otherKeys.publicPem + m_keys.publicPem},
        {QStringLiteral("neither"), HelperTest::generateRsaKeyPair().publicPem},
    };
    for (auto file = files.cbegin(); file != files.cend(); ++file) {
        for (const QString &signer : {QStringLiteral("old"), QStringLiteral("new")}) {
            const bool trusted = file.key() == signer || file.key().startsWith(QLatin1String("both"));
            QTest::addRow("trusts %s, signed by %s", qPrintable(file.key()), qPrintable(signer))
                << writeFile(file.key() + QLatin1String(".pem"), file.value()) << signer
                << (trusted ? signer : QString());
        }
    }
}

void TestSignature::rotation()
{
    QFETCH(QString, trusted);
    QFETCH(QString, signer);
    QFETCH(QString, verifiedBy);

    const HelperTest::KeyPair &keys = signer == QLatin1String("old") ? m_keys : m_otherKeys;
    const QByteArray data = QByteArrayLiteral("package of a release\n");
    const QByteArray sign = HelperTest::signSha256(keys.privatePem, data).toHex();
    const QString expected = verifiedBy.isEmpty() ? QString() : HelperTest::opensslKeyFingerprint(keys.publicPem);
    const QString dataPath = writeFile(QStringLiteral("release.bin"), data);

    // Each form names the key that verified, and none when none did.
    QString fingerprint = QStringLiteral("stale");
    QCOMPARE(verifySignature(data, sign, trusted, &fingerprint), !verifiedBy.isEmpty());
    QCOMPARE(fingerprint, expected);
    fingerprint = QStringLiteral("stale");
    QCOMPARE(verifyFileSignature(dataPath, sign, trusted, &fingerprint), !verifiedBy.isEmpty());
    QCOMPARE(fingerprint, expected);
    fingerprint = QStringLiteral("stale");
    QCOMPARE(verifyDigestSignature(QCryptographicHash::hash(data, QCryptographicHash::Sha256), sign, trusted,
                                   &fingerprint),
             !verifiedBy.isEmpty());
    QCOMPARE(fingerprint, expected);
}

HELPER_TEST_MAIN(TestSignature)
#include "tst_signature.moc"
