#include "TMediaPlayer.h"
#include "testpaths.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtMath>
#include <QtTest>

namespace {
const QString MediaDir = QStringLiteral(VIMORELLA_FIXTURE_DIR "/media/");

// A 16-bit mono PCM wav of the given length, a quiet sine tone.
QByteArray makeWav(int ms, int rate = 22050)
{
    const int samples = rate * ms / 1000;
    QByteArray data(samples * 2, Qt::Uninitialized);
    for (int i = 0; i < samples; ++i)
        qToLittleEndian<qint16>(qint16(3000 * qSin(2 * M_PI * 440 * i / rate)), data.data() + 2 * i);
    QByteArray wav;
    auto u32 = [&](quint32 v) { char b[4]; qToLittleEndian(v, b); wav.append(b, 4); };
    auto u16 = [&](quint16 v) { char b[2]; qToLittleEndian(v, b); wav.append(b, 2); };
    wav += "RIFF"; u32(36 + data.size()); wav += "WAVE";
    wav += "fmt "; u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
    wav += "data"; u32(data.size()); wav += data;
    return wav;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}
}

class TestMedia : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void playsToEnd_data();
    void playsToEnd();
    void openFails_data();
    void openFails();
    void idlePlayerIsHarmless();
    void recoversAfterFailedOpen();
    void openingAnotherTrackStopsTheFirst();
    void openFromATimerDuringAnOpen();
    void onePlayerPlaysAListInTurn();

private:
    QTemporaryDir m_dir;
};

void TestMedia::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(writeFile(m_dir.filePath("tone.wav"), makeWav(1200)));
    // Characters that mean something in a URL must stay part of the file name.
    QVERIFY(QFile::copy(MediaDir + "tone.mp3", m_dir.filePath("Mé #1 100%?.MP3")));
}

void TestMedia::playsToEnd_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("wav") << m_dir.filePath("tone.wav");
    for (const char *ext : {"mid", "rmi", "mp3", "wma", "mp4"})
        QTest::newRow(ext) << MediaDir + "tone." + ext;
    QTest::newRow("mp3 with URL characters in its name") << m_dir.filePath("Mé #1 100%?.MP3");
}

// Every music format the Open dialog accepts must open, play and be seen to end,
// since the music timer only moves on when CurrentTime() reaches Duration().
void TestMedia::playsToEnd()
{
    QFETCH(QString, path);
    TMediaPlayer player;
    player.setVolume(0);
    try {
        player.setFileName(path);
    } catch (const EMediaException &e) {
        QFAIL(e.what());
    }
    QCOMPARE(player.FileName(), path);
    QCOMPARE(player.State(), TMediaState::Stopped);
    // The music timer stops a track whose time equals its duration: that must not
    // hold at the start, before the backend knows the length.
    QVERIFY(player.CurrentTime() != player.Duration());

    player.Play();
    QCOMPARE(player.State(), TMediaState::Playing);
    QVERIFY(player.CurrentTime() != player.Duration());
    // Some formats learn their duration only once playing.
    QTRY_VERIFY_WITH_TIMEOUT(player.CurrentTime() > 0 && player.Duration() > 0, 5000);
    QVERIFY2(player.CurrentTime() < player.Duration(), "the end is reported before the track has played");
    QTRY_VERIFY_WITH_TIMEOUT(player.CurrentTime() == player.Duration(), 10000);
    // All fixtures are about 1.2 to 1.5 s long.
    QVERIFY2(player.Duration() > 900 && player.Duration() < 2500, qPrintable(QString::number(player.Duration())));
    // It leaves Playing by itself at the end, and equality holds from then on.
    QTRY_VERIFY_WITH_TIMEOUT(player.State() != TMediaState::Playing, 3000);
    QCOMPARE(player.CurrentTime(), player.Duration());

    player.Stop();
    QCOMPARE(player.State(), TMediaState::Stopped);

    // It plays again from the start after a stop.
    player.Play();
    QCOMPARE(player.State(), TMediaState::Playing);
    QTRY_VERIFY_WITH_TIMEOUT(player.CurrentTime() > 0, 5000);
    player.Stop();
}

void TestMedia::openFails_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("create");
    QByteArray garbage(16 * 1024, Qt::Uninitialized);
    for (int i = 0; i < garbage.size(); ++i)
        garbage[i] = char((i * 7919 + 13) ^ (i >> 3));
    QTest::newRow("missing") << "missing.mp3" << QByteArray() << false;
    QTest::newRow("garbage named mp3") << "noise.mp3" << garbage << true;
    QTest::newRow("text named mid") << "notes.mid" << QByteArray("not a midi file\n") << true;
    QTest::newRow("empty wav") << "empty.wav" << QByteArray() << true;
    QTest::newRow("truncated wav header") << "cut.wav" << makeWav(500).left(30) << true;
}

void TestMedia::openFails()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, create);
    const QString path = m_dir.filePath(name);
    if (create)
        QVERIFY(writeFile(path, bytes));

    TMediaPlayer player;
    player.setVolume(0);
    player.setOpenTimeout(3000);
    QElapsedTimer clock;
    clock.start();
    bool threw = false;
    try {
        player.setFileName(path);
    } catch (const EMediaException &e) {
        threw = true;
        QVERIFY2(QString::fromUtf8(e.what()).contains(name), e.what());
    }
    QVERIFY(threw);
    QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(player.State() != TMediaState::Playing);

    // Starting it anyway must not make it look like it plays.
    player.Play();
    QTest::qWait(200);
    QVERIFY(player.State() != TMediaState::Playing);
}

void TestMedia::idlePlayerIsHarmless()
{
    TMediaPlayer player;
    QCOMPARE(player.State(), TMediaState::Unavailable);
    player.Stop();
    player.Play();
    QCOMPARE(player.State(), TMediaState::Unavailable);
    // The music timer compares these on an idle player and stops it: they must agree.
    QCOMPARE(player.CurrentTime(), player.Duration());
    player.setFileName(QString());
    QCOMPARE(player.State(), TMediaState::Unavailable);
}

void TestMedia::recoversAfterFailedOpen()
{
    TMediaPlayer player;
    player.setVolume(0);
    QVERIFY_THROWS_EXCEPTION(EMediaException, player.setFileName(m_dir.filePath("absent.wav")));
    player.setFileName(m_dir.filePath("tone.wav"));
    player.Play();
    QCOMPARE(player.State(), TMediaState::Playing);
    QTRY_VERIFY_WITH_TIMEOUT(player.CurrentTime() > 0, 5000);
    player.Stop();
}

void TestMedia::openingAnotherTrackStopsTheFirst()
{
    TMediaPlayer player;
    player.setVolume(0);
    player.setFileName(m_dir.filePath("tone.wav"));
    player.Play();
    QCOMPARE(player.State(), TMediaState::Playing);
    player.setFileName(MediaDir + "tone.mp3");
    QCOMPARE(player.State(), TMediaState::Stopped);
    QCOMPARE(player.CurrentTime(), 0);
}

// The music timer keeps ticking while an open waits, and it opens tracks on the
// same player: that inner open must fail cleanly and leave the outer one intact.
void TestMedia::openFromATimerDuringAnOpen()
{
    TMediaPlayer player;
    player.setVolume(0);
    bool innerThrew = false;
    QTimer::singleShot(0, this, [&] {
        try {
            player.setFileName(m_dir.filePath("tone.wav"));
        } catch (const EMediaException &) {
            innerThrew = true;
        }
    });
    // mp4 takes the longest to load here (a few hundred ms), so the timer fires inside.
    const QString outer = MediaDir + "tone.mp4";
    player.setFileName(outer);
    QVERIFY(innerThrew);
    QCOMPARE(player.FileName(), outer);
    QCOMPARE(player.State(), TMediaState::Stopped);
    QVERIFY(player.Duration() > 1000);
    player.Play();
    QCOMPARE(player.State(), TMediaState::Playing);
    player.Stop();
}

// The music timer reuses one player for the whole list, including after a track
// has ended by itself.
void TestMedia::onePlayerPlaysAListInTurn()
{
    TMediaPlayer player;
    player.setVolume(0);
    const QStringList tracks = {MediaDir + "tone.mp3", MediaDir + "tone.mp4", m_dir.filePath("tone.wav")};
    for (const QString &track : tracks) {
        player.setFileName(track);
        player.Play();
        QCOMPARE(player.State(), TMediaState::Playing);
        QTRY_VERIFY_WITH_TIMEOUT(player.CurrentTime() > 0, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(player.CurrentTime(), player.Duration(), 10000);
        player.Stop();
        QVERIFY(player.State() != TMediaState::Playing);
    }
}

QTEST_MAIN(TestMedia)
#include "tst_media.moc"
