#pragma once
// How much of a track's beginning is heard: the program plays a chirp into a PulseAudio
// null sink of the run's own, its monitor is recorded, and the first sound after each
// silence is matched against the chirp. Where it matches is what was lost.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace SoundCheck {

constexpr int kRate = 44100;
constexpr int kTrackMs = 2000;

// The frequency rises all the way, so any 30 ms of it matches one place only; it starts
// at full level on its first sample.
inline std::vector<qint16> chirp()
{
    std::vector<qint16> s(size_t(kRate) * kTrackMs / 1000);
    double phase = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = double(i) / kRate;
        phase += 2 * M_PI * (300 + 900 * t) / kRate;
        s[i] = qint16(16000 * std::cos(phase));
    }
    return s;
}

// A sound server of this run's own, with one null sink; the process's audio goes there
// (PULSE_SERVER), so it must start before any player is made.
class SoundServer
{
public:
    bool start()
    {
        if (!m_dir.isValid() || QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty())
            return false;
        m_socket = m_dir.filePath(QStringLiteral("native"));
        const QString command = QStringLiteral(
            "HOME='%1' XDG_RUNTIME_DIR='%1' XDG_CONFIG_HOME='%1' pulseaudio --daemonize=yes "
            "--use-pid-file=yes --exit-idle-time=-1 --disallow-exit=no "
            "-L 'module-null-sink sink_name=bench rate=%2 channels=1' "
            "-L 'module-native-protocol-unix socket=%3 auth-anonymous=1' "
            "--log-target=file:'%1/log' >/dev/null 2>&1")
                                    .arg(m_dir.path())
                                    .arg(kRate)
                                    .arg(m_socket);
        if (std::system(command.toLocal8Bit().constData()) != 0)
            return false;
        for (int i = 0; i < 100 && !QFile::exists(m_socket); ++i)
            QThread::msleep(50);
        if (!QFile::exists(m_socket))
            return false;
        qputenv("PULSE_SERVER", QByteArray("unix:") + m_socket.toLocal8Bit());
        qputenv("PULSE_SINK", "bench");
        m_running = true;
        return true;
    }
    ~SoundServer()
    {
        if (!m_running)
            return;
        // Asked first, then told: a server left stopped or deaf must not outlive the run.
        const qint64 server = pid();
        QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("exit")});
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(server));
        if (server > 0 && command.open(QIODevice::ReadOnly) && command.readAll().contains("pulseaudio")) {
            ::kill(pid_t(server), SIGCONT);
            ::kill(pid_t(server), SIGTERM);
        }
    }
    // The server's process, to stall it as a busy machine does.
    qint64 pid() const
    {
        QFile file(m_dir.filePath(QStringLiteral("pulse/pid")));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
    }
    // Starts recording the sink's monitor; stop() returns the samples.
    bool record()
    {
        m_recorder.setProgram(QStringLiteral("parec"));
        m_recorder.setArguments({QStringLiteral("-d"), QStringLiteral("bench.monitor"), QStringLiteral("--raw"),
                                 QStringLiteral("--format=s16le"), QStringLiteral("--rate=%1").arg(kRate),
                                 QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20")});
        m_recorder.start();
        return m_recorder.waitForStarted(5000);
    }
    std::vector<qint16> stop()
    {
        m_recorder.terminate();
        m_recorder.waitForFinished(5000);
        const QByteArray raw = m_recorder.readAllStandardOutput();
        std::vector<qint16> s(size_t(raw.size() / 2));
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = qFromLittleEndian<qint16>(raw.constData() + 2 * i);
        return s;
    }
    QProcess &recorder() { return m_recorder; }

private:
    QTemporaryDir m_dir;
    QString m_socket;
    QProcess m_recorder;
    bool m_running = false;
};

// Milliseconds of the chirp missing before each sound that follows at least 300 ms of
// silence in the recording.
inline std::vector<double> lostAtStarts(const std::vector<qint16> &recording, const std::vector<qint16> &source)
{
    constexpr int kThreshold = 1500;
    constexpr size_t kSilence = kRate * 300 / 1000;
    constexpr size_t kWindow = kRate * 30 / 1000;
    std::vector<double> lost;
    size_t quiet = kSilence;   // the recording starts in silence
    for (size_t i = 0; i + kWindow < recording.size(); ++i) {
        if (std::abs(int(recording[i])) < kThreshold) {
            ++quiet;
            continue;
        }
        if (quiet < kSilence) {
            quiet = 0;
            continue;
        }
        quiet = 0;
        const size_t from = i;
        double bestScore = -1;
        size_t best = 0;
        double energyW = 0;
        for (size_t j = 0; j < kWindow; ++j)
            energyW += double(recording[from + j]) * recording[from + j];
        for (size_t k = 0; k + kWindow <= source.size(); ++k) {
            double dot = 0, energyS = 0;
            for (size_t j = 0; j < kWindow; ++j) {
                dot += double(recording[from + j]) * source[k + j];
                energyS += double(source[k + j]) * source[k + j];
            }
            const double score = dot / std::sqrt(energyW * energyS + 1);
            if (score > bestScore) {
                bestScore = score;
                best = k;
            }
        }
        lost.push_back(bestScore > 0.8 ? best * 1000.0 / kRate : std::nan(""));
        i += kWindow;
    }
    return lost;
}

} // namespace SoundCheck
