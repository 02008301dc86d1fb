/*
 * Moves finished frames to an X11 window through memfd buffers mapped by both this process and the
 * X server. The function from allocator() hands out a picture over a pooled buffer, present()
 * recognises that picture by its address and asks the server to put it, and handleEvent() takes
 * the server's completion. A buffer is reused only when two independent flags are down: inUse,
 * cleared when the last copy of the picture goes, and busy, normally cleared by the completion.
 * Builds without VIMORELLA_HAVE_XCB_SHM get stubs.
 */
#include "FramePresenter.h"

#include <QMutex>
#include <QtGlobal>

#include <algorithm>
#include <vector>

#ifdef VIMORELLA_HAVE_XCB_SHM
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// One frame on the screen (or about to be), one with the server, one being drawn.
constexpr int kBuffersPerSize = 3;

// A memfd mapped here; the server maps it too once attached, and keeps its mapping until
// it detaches, so letting go of it here never pulls memory from under a put still read.
struct FrameBuffer
{
    int fd = -1;
    uchar *data = nullptr;
    size_t bytes = 0;
    QSize size;
    quint32 segment = 0; // the server's name for it, once attached
    bool inUse = false;  // a picture in it is still held somewhere
    bool busy = false;   // the server has not finished reading it

    FrameBuffer() = default;
    FrameBuffer(const FrameBuffer &) = delete;
    FrameBuffer &operator=(const FrameBuffer &) = delete;
    ~FrameBuffer()
    {
#ifdef VIMORELLA_HAVE_XCB_SHM
        if (data)
            munmap(data, bytes);
        if (fd >= 0)
            close(fd);
#endif
    }
};

} // namespace

// Shared by the presenter, its allocator functions and each picture still held, so it may outlive
// the presenter. The mutex guards the list and the buffers' flags, since pictures may be made and
// dropped on other threads than the one presenting.
struct FramePool
{
    QMutex mutex;
    std::vector<std::unique_ptr<FrameBuffer>> buffers;
};

#ifdef VIMORELLA_HAVE_XCB_SHM

namespace {

struct Hold
{
    std::shared_ptr<FramePool> pool;
    FrameBuffer *buffer;
};

// Runs as QImage's cleanup function when the last copy of a picture goes, on whatever thread that
// is. The lock ends before the hold is deleted, because the hold may own the last reference to the
// pool and a locked mutex must not be destroyed.
void releaseBuffer(void *info)
{
    auto *hold = static_cast<Hold *>(info);
    {
        QMutexLocker lock(&hold->pool->mutex);
        hold->buffer->inUse = false;
    }
    delete hold;
}

// Takes four bytes per pixel with no row padding: 1920 x 1080 needs 1920 * 4 * 1080 = 8294400
// bytes. On failure the early returns destroy b, which closes its descriptor; data is set only
// after mmap has succeeded, so MAP_FAILED never reaches munmap.
std::unique_ptr<FrameBuffer> newBuffer(QSize size)
{
    auto b = std::make_unique<FrameBuffer>();
    b->size = size;
    b->bytes = size_t(size.width()) * 4 * size_t(size.height());
    b->fd = memfd_create("vimorella-frame", MFD_CLOEXEC);
    if (b->fd < 0 || ftruncate(b->fd, off_t(b->bytes)) != 0)
        return nullptr;
    void *data = mmap(nullptr, b->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, b->fd, 0);
    if (data == MAP_FAILED)
        return nullptr;
    b->data = static_cast<uchar *>(data);
    return b;
}

xcb_connection_t *connectionOf(void *c) { return static_cast<xcb_connection_t *>(c); }

} // namespace

std::unique_ptr<FramePresenter> FramePresenter::create()
{
    if (qEnvironmentVariableIsSet("VIMORELLA_PLAIN_PRESENT") || Q_BYTE_ORDER != Q_LITTLE_ENDIAN)
        return nullptr;
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return nullptr;
    // Pictures are 0xAARRGGBB words in this machine's order: the server must read them so.
    if (xcb_get_setup(connection)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return nullptr;
    const xcb_query_extension_reply_t *shm = xcb_get_extension_data(connection, &xcb_shm_id);
    if (!shm || !shm->present)
        return nullptr;
    xcb_shm_query_version_reply_t *version =
        xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr);
    // Buffers go to the server as file descriptors (1.2), so no System V segment can leak.
    const bool fds = version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2));
    std::free(version);
    if (!fds)
        return nullptr;
    std::unique_ptr<FramePresenter> presenter(new FramePresenter);
    presenter->m_pool = std::make_shared<FramePool>();
    presenter->m_connection = connection;
    // The server assigns extension event numbers at run time, so the completion code is its base
    // plus a fixed offset.
    presenter->m_completionEvent = quint8(shm->first_event + XCB_SHM_COMPLETION);
    return presenter;
}

FramePresenter::~FramePresenter()
{
    xcb_connection_t *c = connectionOf(m_connection);
    // A view left over after the application has closed its display has nothing to undo.
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || x11->connection() != c)
        return;
    {
        QMutexLocker lock(&m_pool->mutex);
        for (const auto &b : m_pool->buffers)
            if (b->segment)
                xcb_shm_detach(c, b->segment);
    }
    if (m_gc)
        xcb_free_gc(c, m_gc);
    xcb_flush(c);
}

// The returned function captures the pool, not the presenter, so it stays valid after the
// presenter is gone. With three buffers of a size, one inUse, one busy and one with neither flag,
// the third is handed out; once that is taken too, the next call gets a null image. A reused
// buffer still holds its old pixels.
FramePresenter::Allocate FramePresenter::allocator() const
{
    return [pool = m_pool](QSize size) -> QImage {
        if (size.isEmpty())
            return QImage();
        QMutexLocker lock(&pool->mutex);
        FrameBuffer *pick = nullptr;
        int ofSize = 0;
        for (const auto &b : pool->buffers) {
            if (b->size != size)
                continue;
            ++ofSize;
            if (!pick && !b->inUse && !b->busy)
                pick = b.get();
        }
        if (!pick) {
            if (ofSize >= kBuffersPerSize)
                return QImage();
            std::unique_ptr<FrameBuffer> b = newBuffer(size);
            if (!b)
                return QImage();
            pick = b.get();
            pool->buffers.push_back(std::move(b));
        }
        pick->inUse = true;
        return QImage(pick->data, size.width(), size.height(), size.width() * 4, QImage::Format_RGB32, releaseBuffer,
                      new Hold{pool, pick});
    };
}

// Answers from the cache while the window stays the same, because the queries below are round
// trips that block the calling thread. A new window drops the old graphics context, which was made
// for the old window's depth.
bool FramePresenter::useWindow(quintptr window)
{
    if (window == m_window)
        return m_windowUsable;
    xcb_connection_t *c = connectionOf(m_connection);
    if (m_gc) {
        xcb_free_gc(c, m_gc);
        m_gc = 0;
    }
    m_window = window;
    m_windowUsable = false;
    // Once per window: its depth and visual decide whether the pictures' pixels fit it.
    const auto w = xcb_window_t(window);
    xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
    xcb_get_window_attributes_reply_t *attributes =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
    if (geometry && attributes && (geometry->depth == 24 || geometry->depth == 32)) {
        bool fits = false;
        for (auto s = xcb_setup_roots_iterator(xcb_get_setup(c)); s.rem && !fits; xcb_screen_next(&s))
            for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem && !fits; xcb_depth_next(&d)) {
                if (d.data->depth != geometry->depth)
                    continue;
                for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                    if (v.data->visual_id == attributes->visual)
                        fits = v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xff0000
                               && v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
            }
        // Depth 24 does not settle the storage: a server may pack such pixels in 24 bits, while
        // the buffers use 32.
        for (auto f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); f.rem; xcb_format_next(&f))
            if (f.data->depth == geometry->depth && f.data->bits_per_pixel != 32)
                fits = false;
        if (fits) {
            m_gc = xcb_generate_id(c);
            const uint32_t noExposures = 0;
            xcb_create_gc(c, m_gc, w, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
            m_windowUsable = true;
        }
        m_depth = geometry->depth;
    }
    std::free(geometry);
    std::free(attributes);
    // The server answered after every earlier request: a put into a window that has gone
    // since failed without a completion, and its buffer is free.
    QMutexLocker lock(&m_pool->mutex);
    for (const auto &b : m_pool->buffers)
        b->busy = false;
    return m_windowUsable;
}

bool FramePresenter::present(const QImage &image, quintptr window, QPoint origin, const QRegion &region)
{
    if (image.isNull() || region.isEmpty())
        return false;
    xcb_connection_t *c = connectionOf(m_connection);
    FrameBuffer *buffer = nullptr;
    {
        // A picture is known by its pixel address, so a copy that has detached or been converted
        // is not found. The lock is dropped before useWindow(), which takes the same non-recursive
        // mutex. The buffer pointer stays valid meanwhile: the caller's image keeps inUse set, and
        // only the loop at the end of this method erases buffers.
        QMutexLocker lock(&m_pool->mutex);
        for (const auto &b : m_pool->buffers)
            if (b->data == image.constBits() && b->size == image.size())
                buffer = b.get();
    }
    if (!buffer || !useWindow(window))
        return false;
    QMutexLocker lock(&m_pool->mutex);
    if (!buffer->segment) {
        // xcb closes the descriptor it sends; the pool keeps its own.
        const int fd = fcntl(buffer->fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            return false;
        buffer->segment = xcb_generate_id(c);
        xcb_shm_attach_fd(c, buffer->segment, fd, 1);
    }
    std::vector<xcb_rectangle_t> clip;
    for (const QRect &r : region)
        clip.push_back({qint16(r.x()), qint16(r.y()), quint16(r.width()), quint16(r.height())});
    // The put below names the whole picture; this clip limits what changes on screen. With a
    // region of one 30 x 30 rectangle at (50, 60), at most those 900 pixels change.
    xcb_set_clip_rectangles(c, XCB_CLIP_ORDERING_UNSORTED, m_gc, 0, 0, quint32(clip.size()), clip.data());
    const auto width = quint16(image.width()), height = quint16(image.height());
    // The 1 before the segment asks for a completion event; without it busy would stay set until
    // the window changes.
    xcb_shm_put_image(c, xcb_window_t(window), m_gc, width, height, 0, 0, width, height, qint16(origin.x()),
                      qint16(origin.y()), m_depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 1, buffer->segment, 0);
    buffer->busy = true;
    xcb_flush(c);
    // Buffers of an earlier size are let go once nothing holds them.
    for (auto it = m_pool->buffers.begin(); it != m_pool->buffers.end();) {
        // After a resize from 800 x 600 to 1024 x 768, an 800 x 600 buffer still held or being
        // read stays and is looked at again on the next present; the others are detached and
        // unmapped.
        FrameBuffer *b = it->get();
        if (b->size == image.size() || b->inUse || b->busy) {
            ++it;
            continue;
        }
        if (b->segment)
            xcb_shm_detach(c, b->segment);
        it = m_pool->buffers.erase(it);
    }
    return true;
}

// A completion whose segment is not in this pool changes nothing here and gives false.
bool FramePresenter::handleEvent(const void *xcbEvent)
{
    const auto *event = static_cast<const xcb_generic_event_t *>(xcbEvent);
    // The top bit only marks events that came through a SendEvent request, so it is masked off
    // before comparing.
    if ((event->response_type & 0x7f) != m_completionEvent)
        return false;
    const auto *done = reinterpret_cast<const xcb_shm_completion_event_t *>(event);
    bool ours = false;
    {
        QMutexLocker lock(&m_pool->mutex);
        for (const auto &b : m_pool->buffers)
            if (b->segment && b->segment == done->shmseg) {
                b->busy = false;
                ours = true;
            }
    }
    return ours;
}

int FramePresenter::unfinished() const
{
    QMutexLocker lock(&m_pool->mutex);
    return int(std::count_if(m_pool->buffers.begin(), m_pool->buffers.end(),
                             [](const std::unique_ptr<FrameBuffer> &b) { return b->busy; }));
}

#else

// With create() giving null no object exists to call the rest on; they only complete the class for
// the linker.
std::unique_ptr<FramePresenter> FramePresenter::create() { return nullptr; }
FramePresenter::~FramePresenter() = default;
FramePresenter::Allocate FramePresenter::allocator() const { return {}; }
bool FramePresenter::useWindow(quintptr) { return false; }
bool FramePresenter::present(const QImage &, quintptr, QPoint, const QRegion &) { return false; }
bool FramePresenter::handleEvent(const void *) { return false; }
int FramePresenter::unfinished() const { return 0; }

#endif
