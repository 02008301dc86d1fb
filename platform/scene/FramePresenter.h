#pragma once

#include <QImage>
#include <QPoint>
#include <QRegion>
#include <QSize>

#include <functional>
#include <memory>

struct FramePool;

// Shows a view's finished frames in its X11 window straight from memory the X server
// shares, without the window's backing store.
//
// Through the backing store, every frame is copied into it on the user-interface thread,
// and the next paint over that area first waits for the X server to have taken the last
// one: a round trip that lasts as long as the server waits for a core. Here the drawing
// thread reads each frame back into a shared buffer, the user-interface thread only asks
// the server to put it (a request of a few bytes), and the server says when it is done
// with an event, so nothing on the user-interface thread waits for it.
//
// Only on X11 with MIT-SHM 1.2 (buffers passed as file descriptors) and a 24- or 32-bit
// true-colour window; create() returns null elsewhere and the view paints as any widget.
class FramePresenter
{
public:
    // Null when the platform cannot present this way (or VIMORELLA_PLAIN_PRESENT is set).
    static std::unique_ptr<FramePresenter> create();
    ~FramePresenter();
    FramePresenter(const FramePresenter &) = delete;
    FramePresenter &operator=(const FramePresenter &) = delete;

    // For the drawing thread: a Format_RGB32 picture of `size` in a shared buffer, or a
    // null image when every buffer is still in use (the frame then goes the usual way).
    // The buffer is free again once no copy of the picture is left and the server is done.
    using Allocate = std::function<QImage(QSize)>;
    Allocate allocator() const;

    // Puts `image` into `window` (an X11 window id) with its top-left corner at `origin`,
    // clipped to `region` (window coordinates). False when the picture is not in a shared
    // buffer or the window is not one it can draw into; the caller paints it then.
    bool present(const QImage &image, quintptr window, QPoint origin, const QRegion &region);

    // A native event of the application's X connection. True when it says the server is
    // done with a picture put.
    bool handleEvent(const void *xcbEvent);
    // Pictures put that the server has not finished yet.
    int unfinished() const;

private:
    FramePresenter() = default;
    bool useWindow(quintptr window);

    std::shared_ptr<FramePool> m_pool;
    void *m_connection = nullptr;
    quint8 m_completionEvent = 0;
    quintptr m_window = 0;
    quint32 m_gc = 0;
    quint8 m_depth = 24;
    bool m_windowUsable = false;
};
