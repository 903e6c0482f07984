#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtTest>

#include <cstring>

#include "chunkhasher.h"
#include "signalstackprobe.h"
#include "testenvironment.h"

// The hashing thread must see every chunk once, in order, and never a buffer that is being refilled.
class TestChunkHasher : public QObject
{
    Q_OBJECT

private slots:
    void digestOfChunksWithUnusedBuffersBetween();
    void hashingThreadHasSignalStack();
};

void TestChunkHasher::digestOfChunksWithUnusedBuffersBetween()
{
    constexpr qint64 chunkSize = 65536;
    QByteArray data(8 * 1048576, Qt::Uninitialized);
    QRandomGenerator random(7);
    random.fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
    const QByteArray expected = QCryptographicHash::hash(data, QCryptographicHash::Sha256);

    // Network reads come in all sizes, and some bring nothing: those buffers go back unused.
    for (int round = 0; round < 20; ++round) {
        KesHelper::ChunkHasher hasher(chunkSize);
        qint64 at = 0;
        while (at < data.size()) {
            char *buffer = hasher.nextBuffer();
            const qint64 size = random.bounded(3) == 0
                ? 0
                : qMin<qint64>(1 + random.bounded(int(chunkSize)), data.size() - at);
            std::memcpy(buffer, data.constData() + at, size_t(size));
            hasher.addBuffer(size);
            at += size;
        }
        QCOMPARE(hasher.result(), expected);
    }
}

void TestChunkHasher::hashingThreadHasSignalStack()
{
    // A crash of the hashing thread, a stack overflow included, must still be reported.
    KesHelper::ChunkHasher hasher(4096);
    {
        HelperTest::SignalStackProbe probe;
        std::memset(hasher.nextBuffer(), 'x', 4096);
        hasher.addBuffer(4096);
        // The pool keeps its thread until the result is asked for.
        QTRY_VERIFY_WITH_TIMEOUT(!probe.threadsOnAlternateStack().isEmpty(), 10000);
        QCOMPARE(probe.threadsWithoutAlternateStack(), QList<int>());
    }
    QCOMPARE(hasher.result().size(), 32);
}

HELPER_TEST_MAIN(TestChunkHasher)
#include "tst_chunkhasher.moc"
