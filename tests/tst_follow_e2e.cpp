// One show on three screens: the real program in three processes, one leading and two
// started with --follow, on one X server with their stage windows side by side. A step of
// the leader's show appears on all three; killing the leader gives each follower its own
// show back, with a note on its stage.
#include "testpaths.h"
#include "testutils.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace TestUtils;

namespace {

// The pictures' colours: the leader's show, then each follower's own.
const QList<QColor> kLeaderColours = {QColor(220, 30, 30), QColor(30, 200, 40), QColor(30, 60, 220)};
const QColor kOwnColour1(230, 220, 20);
const QColor kOwnColour2(210, 40, 210);

// The hue (0 … 359) most of the plainly coloured pixels of an area have, in buckets of
// 60 degrees centred on red, yellow, green, cyan, blue and magenta; -1 when hardly any.
int dominantHue(const QImage &screen, const QRect &area)
{
    int buckets[6] = {};
    int coloured = 0;
    for (int y = area.top(); y <= area.bottom(); y += 4)
        for (int x = area.left(); x <= area.right(); x += 4) {
            const QColor c = QColor(screen.pixel(x, y)).toHsv();
            if (c.hsvSaturation() < 120 || c.value() < 60)
                continue;
            ++buckets[((c.hsvHue() + 30) / 60) % 6];
            ++coloured;
        }
    int best = 0;
    for (int i = 1; i < 6; ++i)
        if (buckets[i] > buckets[best])
            best = i;
    return coloured > 40 ? best * 60 : -1;
}

int hueOf(const QColor &c)
{
    return ((c.toHsv().hsvHue() + 30) / 60 % 6) * 60;
}

struct Instance
{
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QString log;   // the stage's notes (VIMORELLA_STAGE_LOG)
    QRect stage;   // where its stage window is put on the screen

    QString notes() const
    {
        QFile f(log);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

bool run(const QString &program, const QStringList &args, QString *output = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(30000))
        return false;
    if (output)
        *output = QString::fromUtf8(p.readAllStandardOutput());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Puts a process's stage window at `where` and its Tools window out of the way; false
// until both windows exist.
bool place(qint64 pid, const QRect &where)
{
    QString ids;
    if (!run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--maxdepth"), QStringLiteral("1"), QStringLiteral("--pid"), QString::number(pid),
                                         QStringLiteral("--name"), QStringLiteral("^Vimorella 4$")},
             &ids))
        return false;
    QString tools;
    if (!run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--maxdepth"), QStringLiteral("1"), QStringLiteral("--pid"), QString::number(pid),
                                         QStringLiteral("--name"), QStringLiteral("^Tools$")},
             &tools))
        return false;
    for (const QString &id : ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        run(QStringLiteral("xdotool"), {QStringLiteral("windowsize"), id, QString::number(where.width()),
                                        QString::number(where.height())});
        run(QStringLiteral("xdotool"),
            {QStringLiteral("windowmove"), id, QString::number(where.x()), QString::number(where.y())});
    }
    for (const QString &id : tools.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        run(QStringLiteral("xdotool"), {QStringLiteral("windowmove"), id, QStringLiteral("1700"), QStringLiteral("1000")});
    return true;
}

} // namespace

class TestFollowEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void followersShowTheLeadersStepAndComeBackWhenItGoes();
};

void TestFollowEndToEnd::followersShowTheLeadersStepAndComeBackWhenItGoes()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QDir root(dir.path());
    for (const char *sub : {"lead", "own1", "own2"})
        QVERIFY(root.mkpath(QLatin1String(sub)));
    for (int i = 0; i < kLeaderColours.size(); ++i)
        QVERIFY(filledPicture(QSize(640, 480), kLeaderColours.at(i))
                    .save(root.filePath(QStringLiteral("lead/%1.jpg").arg(i)), "jpg", 95));
    // Two pictures each, of one colour, so a follower's own show is told by its colour.
    for (int i = 0; i < 2; ++i) {
        QVERIFY(filledPicture(QSize(640, 480), kOwnColour1).save(root.filePath(QStringLiteral("own1/%1.png").arg(i))));
        QVERIFY(filledPicture(QSize(640, 480), kOwnColour2).save(root.filePath(QStringLiteral("own2/%1.png").arg(i))));
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VIMORELLA_DISCOVERY_HOSTS"), QStringLiteral("127.0.0.1"));
    Instance instances[3];
    const QRect places[3] = {QRect(0, 0, 900, 500), QRect(960, 0, 900, 500), QRect(0, 540, 900, 500)};
    auto start = [&](Instance &in, int index, const QStringList &args) {
        in.log = root.filePath(QStringLiteral("stage%1.log").arg(index));
        in.stage = places[index];
        QProcessEnvironment e = env;
        e.insert(QStringLiteral("VIMORELLA_STAGE_LOG"), in.log);
        in.process->setProcessEnvironment(e);
        in.process->setWorkingDirectory(dir.path());
        in.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        in.process->start(QStringLiteral(VIMORELLA_BIN_DIR "/vimorella"), args);
        return in.process->waitForStarted(10000);
    };
    auto stopAll = qScopeGuard([&] {
        for (Instance &in : instances) {
            if (in.process->state() == QProcess::NotRunning)
                continue;
            in.process->terminate();
            if (!in.process->waitForFinished(5000))
                in.process->kill();
        }
    });

    // The leader first, so it is listed before anyone follows it.
    QVERIFY(start(instances[0], 0, {QStringLiteral("--display-time"), QStringLiteral("2"), root.filePath("lead")}));
    const QString send = QStringLiteral(VIMORELLA_BIN_DIR "/vimorella-send");
    const QStringList list = {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--list")};
    QString listing;
    QTRY_VERIFY_WITH_TIMEOUT(run(send, list, &listing) && listing.contains(QLatin1String("profile \"VimorellaApp1:")),
                             30000);
    const QRegularExpressionMatch at = QRegularExpression(QStringLiteral("at (127\\.0\\.0\\.1:\\d+)")).match(listing);
    QVERIFY2(at.hasMatch(), qPrintable(listing));
    const QString leaderAddress = at.captured(1);

    QVERIFY(start(instances[1], 1, {QStringLiteral("--follow"), leaderAddress, root.filePath("own1")}));
    QVERIFY(start(instances[2], 2, {QStringLiteral("--follow"), leaderAddress, root.filePath("own2")}));
    for (Instance &in : instances) {
        // Bounded: each process's windows appear once it has started.
        QDeadlineTimer placed(20000);
        while (!place(in.process->processId(), in.stage) && !placed.hasExpired())
            QTest::qWait(100);
        QVERIFY(!placed.hasExpired());
    }

    // vimorella-send tells who leads and whom the others follow.
    QTRY_VERIFY_WITH_TIMEOUT(run(send, list, &listing) && listing.count(QStringLiteral(" follows ")) == 2
                                 && listing.contains(QLatin1String(" leads")),
                             30000);
    QVERIFY2(listing.contains(QLatin1String("at ") + leaderAddress), qPrintable(listing));

    // The middle of each stage, where the staged cube's faces are.
    auto centre = [](const QRect &stage) {
        return QRect(stage.x() + stage.width() / 3, stage.y() + stage.height() / 3, stage.width() / 3,
                     stage.height() / 3);
    };
    QList<int> leaderHues;
    for (const QColor &c : kLeaderColours)
        leaderHues << hueOf(c);
    auto hues = [&] {
        const QImage screen = grabScreen();
        QList<int> h;
        for (const Instance &in : instances)
            h << dominantHue(screen, centre(in.stage));
        return h;
    };
    auto allShow = [&](int hue) {
        const QList<int> h = hues();
        return h.at(0) == hue && h.at(1) == hue && h.at(2) == hue;
    };

    // What each screen shows and each stage said, for a failure's message.
    auto said = [&] {
        QString text;
        for (int h : hues())
            text += QString::number(h) + QLatin1Char(' ');
        for (const Instance &in : instances)
            text += QLatin1Char('\n') + in.notes().right(600);
        return text;
    };
    // Joined: the followers show the leader's picture, not their own.
    QTRY_VERIFY2_WITH_TIMEOUT(leaderHues.contains(hues().at(0)) && allShow(hues().at(0)), qPrintable(said()), 20000);
    // A step: the leader's next picture, and the same one on all three screens.
    const int before = hues().at(0);
    QTRY_VERIFY_WITH_TIMEOUT(hues().at(0) != before && leaderHues.contains(hues().at(0)), 10000);
    const int after = hues().at(0);
    QTRY_VERIFY2_WITH_TIMEOUT(allShow(after), qPrintable(said()), 3000);

    // The leader goes: after a few seconds each follower is back to its own show and says so.
    instances[0].process->kill();
    QVERIFY(instances[0].process->waitForFinished(5000));
    QTRY_VERIFY_WITH_TIMEOUT(hues().at(1) == hueOf(kOwnColour1) && hues().at(2) == hueOf(kOwnColour2), 15000);
    for (int i = 1; i < 3; ++i) {
        const QString notes = instances[i].notes();
        QVERIFY2(notes.contains(QLatin1String("note The show this screen follows has gone")), qPrintable(notes));
        QVERIFY2(notes.contains(QLatin1String("note Back to this screen's own show")), qPrintable(notes));
    }
}

QTEST_MAIN(TestFollowEndToEnd)
#include "tst_follow_e2e.moc"
