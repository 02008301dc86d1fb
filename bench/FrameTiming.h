#pragma once
// Shared by the benchmarks that time the stage's frames: percentiles, and frames drawn
// back to back.

#include "platform/scene/TViewport3D.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <vector>

// The value below which share p (0 … 1) of v lies; NaN for none.
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return std::nan("");
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Intervals (ms) between frames drawn back to back: each landed frame asks for the next.
inline std::vector<double> backToBackFrames(TViewport3D *view, int count)
{
    std::vector<double> frames;
    QElapsedTimer clock;
    QEventLoop loop;
    qint64 last = -1;
    const auto c = QObject::connect(view, &TViewport3D::frameSwapped, &loop, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0)
            frames.push_back((now - last) / 1e6);
        last = now;
        if (int(frames.size()) >= count)
            loop.quit();
        else
            view->requestFrame();
    });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    clock.start();
    view->requestFrame();
    loop.exec();
    QObject::disconnect(c);
    return frames;
}
