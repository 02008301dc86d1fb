// One show on four screens: a leader and three followers, each the program in a process of
// its own on 127.0.0.1, the leader's slide show of twelve 4000 x 3000 JPEGs at a display
// time of 1 s, two rounds of it. Each stage logs when a new picture reached its screen on
// the monotonic clock all processes share (VIMORELLA_STAGE_LOG); the skew is the time
// between the leader's frame and each follower's frame of the same picture.
// Goals: skew p95 at most one display time in the first round (the pictures travel) and at
// most 50 ms in the second (the followers hold them); in the second round at most 1 kB on
// the loopback interface per step per follower (every byte of the namespace's loopback, both
// ways, counted). Each figure is also printed as a ratio to an anchor of the same run: the
// skews to the leader's own step interval, the bytes to the first round's.
// Taken idle and with two CPU-burning threads of the benchmark's own.
// Run inside scripts/isolated.sh (its own network namespace and virtual display).
#include "BenchSupport.h"
#include "FrameTiming.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cmath>
#include <map>

namespace {

constexpr int Pictures = 12;
constexpr int Followers = 3;
constexpr double DisplayMs = 1000;

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString binDir;

QString runQuiet(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Bytes the loopback interface carried (sent) so far: in the namespace, only our processes.
qint64 loopbackBytes()
{
    QFile f(QStringLiteral("/proc/net/dev"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QByteArray t = line.trimmed();
        if (!t.startsWith("lo:"))
            continue;
        const QList<QByteArray> fields = t.mid(3).simplified().split(' ');
        return fields.size() > 8 ? fields.at(8).toLongLong() : -1;
    }
    return -1;
}

struct Frame
{
    qint64 at;
    QByteArray picture;
};

struct Log
{
    QString path;
    QList<Frame> frames;
    QStringList notes;
    void read()
    {
        frames.clear();
        notes.clear();
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return;
        for (const QByteArray &line : f.readAll().split('\n')) {
            if (line.startsWith("frame ")) {
                const QList<QByteArray> parts = line.split(' ');
                if (parts.size() == 3)
                    frames.append({parts.at(1).toLongLong(), parts.at(2)});
            } else if (line.startsWith("note ")) {
                notes << QString::fromUtf8(line.mid(5));
            }
        }
    }
};

void place(qint64 pid, const QRect &where)
{
    const QString ids = runQuiet(QStringLiteral("xdotool"),
                                 {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--maxdepth"),
                                  QStringLiteral("1"), QStringLiteral("--pid"), QString::number(pid),
                                  QStringLiteral("--name"), QStringLiteral("^Vimorella 4$")});
    for (const QString &id : ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        runQuiet(QStringLiteral("xdotool"), {QStringLiteral("windowsize"), id, QString::number(where.width()),
                                             QString::number(where.height())});
        runQuiet(QStringLiteral("xdotool"),
                 {QStringLiteral("windowmove"), id, QString::number(where.x()), QString::number(where.y())});
    }
    const QString tools = runQuiet(QStringLiteral("xdotool"),
                                   {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--maxdepth"),
                                    QStringLiteral("1"), QStringLiteral("--pid"), QString::number(pid),
                                    QStringLiteral("--name"), QStringLiteral("^Tools$")});
    for (const QString &id : tools.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        runQuiet(QStringLiteral("xdotool"), {QStringLiteral("windowmove"), id, QStringLiteral("1900"), QStringLiteral("1060")});
}

struct Result
{
    double skew1 = NAN, skew2 = NAN;   // p95, ms
    int missing1 = 0, missing2 = 0;    // follower frames of a step never seen
    double step = NAN;                 // the leader's median step interval, ms
    double bytes1 = NAN, bytes2 = NAN; // per step per follower
    bool ok = false;
    QString why;
};

Result runShow(const QString &pictures, const QString &work)
{
    Result r;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VIMORELLA_DISCOVERY_HOSTS"), QStringLiteral("127.0.0.1"));
    std::vector<std::unique_ptr<QProcess>> processes;
    std::vector<Log> logs(Followers + 1);
    auto start = [&](int index, const QStringList &args) {
        logs[size_t(index)].path = QDir(work).filePath(QStringLiteral("stage%1.log").arg(index));
        QFile::remove(logs[size_t(index)].path);
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment e = env;
        e.insert(QStringLiteral("VIMORELLA_STAGE_LOG"), logs[size_t(index)].path);
        p->setProcessEnvironment(e);
        p->setWorkingDirectory(work);
        p->setProcessChannelMode(QProcess::ForwardedOutputChannel);
        p->setStandardErrorFile(QProcess::nullDevice());
        p->start(binDir + QStringLiteral("/vimorella"), args);
        p->waitForStarted(10000);
        processes.push_back(std::move(p));
    };
    auto stopAll = qScopeGuard([&] {
        for (auto &p : processes) {
            p->terminate();
            if (!p->waitForFinished(5000))
                p->kill();
        }
    });

    start(0, {QStringLiteral("--display-time"), QStringLiteral("1"), pictures});
    QString address;
    for (QDeadlineTimer until(30000); address.isEmpty() && !until.hasExpired();) {
        const QString listing = runQuiet(binDir + QStringLiteral("/vimorella-send"),
                                         {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--list")});
        address = QRegularExpression(QStringLiteral("at (127\\.0\\.0\\.1:\\d+)")).match(listing).captured(1);
    }
    if (address.isEmpty()) {
        r.why = QStringLiteral("the leader was not found");
        return r;
    }
    for (int i = 1; i <= Followers; ++i)
        start(i, {QStringLiteral("--follow"), address});
    // Side by side, so none is covered (a covered stage draws nothing).
    const QRect places[] = {QRect(0, 0, 900, 500), QRect(960, 0, 900, 500), QRect(0, 540, 900, 500),
                            QRect(960, 540, 900, 500)};
    for (QDeadlineTimer until(20000); !until.hasExpired();) {
        QThread::msleep(500);
        for (size_t i = 0; i < processes.size(); ++i)
            place(processes[i]->processId(), places[i]);
        logs[0].read();
        if (logs[0].notes.filter(QStringLiteral("follows this show")).size() >= Followers)
            break;
    }
    if (logs[0].notes.filter(QStringLiteral("follows this show")).size() < Followers) {
        r.why = QStringLiteral("the followers did not all join");
        return r;
    }
    // Round one starts with the leader's next step: every picture of it is new to them.
    const qint64 joined = steadyMs();
    auto leaderStepsSince = [&] {
        logs[0].read();
        QList<Frame> steps;
        for (const Frame &f : logs[0].frames)
            if (f.at > joined + 300)
                steps << f;
        return steps;
    };
    qint64 bytesAt[3] = {-1, -1, -1};
    for (QDeadlineTimer until(2 * Pictures * 1000 + 30000); !until.hasExpired();) {
        const int n = int(leaderStepsSince().size());
        for (int k = 0; k < 3; ++k)
            if (bytesAt[k] < 0 && n >= k * Pictures)
                bytesAt[k] = loopbackBytes();
        if (n > 2 * Pictures)
            break;
        QThread::msleep(20);
    }
    QThread::msleep(1500); // the followers' frames of the last step
    const QList<Frame> steps = leaderStepsSince();
    if (steps.size() < 2 * Pictures + 1) {
        r.why = QStringLiteral("the leader made %1 steps").arg(steps.size());
        return r;
    }
    for (Log &l : logs)
        l.read();

    std::vector<double> intervals;
    for (int i = 1; i <= 2 * Pictures; ++i)
        intervals.push_back(double(steps.at(i).at - steps.at(i - 1).at));
    r.step = percentile(intervals, 0.5);
    for (int round = 0; round < 2; ++round) {
        std::vector<double> skews;
        int missing = 0;
        for (int i = round * Pictures; i < (round + 1) * Pictures; ++i) {
            const Frame &lead = steps.at(i);
            for (int f = 1; f <= Followers; ++f) {
                double best = NAN;
                for (const Frame &frame : logs[size_t(f)].frames)
                    if (frame.picture == lead.picture && std::abs(double(frame.at - lead.at)) < 3 * DisplayMs
                        && !(std::abs(double(frame.at - lead.at)) >= best))
                        best = std::abs(double(frame.at - lead.at));
                if (std::isnan(best))
                    ++missing;
                else
                    skews.push_back(best);
            }
        }
        (round == 0 ? r.skew1 : r.skew2) = percentile(skews, 0.95);
        (round == 0 ? r.missing1 : r.missing2) = missing;
    }
    r.bytes1 = double(bytesAt[1] - bytesAt[0]) / (Pictures * Followers);
    r.bytes2 = double(bytesAt[2] - bytesAt[1]) / (Pictures * Followers);
    r.ok = true;
    return r;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    binDir = QCoreApplication::applicationDirPath();
    QTemporaryDir work;
    const QString pictures = QDir(work.path()).filePath(QStringLiteral("pictures"));
    QDir().mkpath(pictures);
    // Twelve photographs told apart by a band of their own colour (each its own bytes).
    const QImage base = photograph();
    for (int i = 0; i < Pictures; ++i) {
        QImage image = base;
        QPainter painter(&image);
        painter.fillRect(QRect(0, 1200, 4000, 600), QColor::fromHsv(i * 30, 220, 230));
        painter.end();
        QFile f(QDir(pictures).filePath(QStringLiteral("%1.jpg").arg(i, 2, 10, QLatin1Char('0'))));
        if (!f.open(QIODevice::WriteOnly) || f.write(jpeg(image)) <= 0)
            return 1;
    }
    std::printf("bench_follow: one leader, three followers, %d pictures of 4000 x 3000 at 1 s, two rounds\n",
                Pictures);
    std::printf("%-34s %12s %12s %12s\n", "", "figure", "goal", "ratio");
    for (const bool burning : {false, true}) {
        std::unique_ptr<CpuBurners> burners;
        if (burning)
            burners = std::make_unique<CpuBurners>(2);
        const Result r = runShow(pictures, work.path());
        std::printf("%s\n", burning ? "with two CPU-burning threads" : "idle");
        if (!r.ok) {
            std::printf("  failed: %s\n", qPrintable(r.why));
            continue;
        }
        std::printf("  %-32s %12.0f %12s %12s\n", "leader's step interval, ms (anchor)", r.step, "1000", "");
        std::printf("  %-32s %12.0f %12.0f %9.3f of a step  (%d frames missing)\n", "skew p95, round 1, ms", r.skew1,
                    DisplayMs, r.skew1 / r.step, r.missing1);
        std::printf("  %-32s %12.0f %12.0f %9.3f of a step  (%d frames missing)\n", "skew p95, round 2, ms", r.skew2,
                    50.0, r.skew2 / r.step, r.missing2);
        std::printf("  %-32s %12.0f %12s\n", "bytes/step/follower, round 1", r.bytes1, "");
        std::printf("  %-32s %12.0f %12.0f %9.5f of round 1\n", "bytes/step/follower, round 2", r.bytes2, 1024.0,
                    r.bytes2 / r.bytes1);
        std::fflush(stdout);
    }
    return 0;
}
