// The stage window's keys of a picture show, full screen, the short note on the stage, and
// files dropped on the window.
#include "stage/VimorellaM.h"
#include "models/FollowModel.h"

#include "app/Control.h"
#include "app/FileChoice.h"

#include "platform/scene/TFloatAnimation.h"
#include "platform/scene/TViewport3D.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QTimer>

namespace {

constexpr int OverlayMs = 1500;
constexpr const char *OverlayStyle =
    "QLabel { color: white; background: rgba(0, 0, 0, 150); border-radius: 6px;"
    " padding: 4px 12px; font-size: 15px; }";
constexpr const char *QuietOverlayStyle =
    "QLabel { color: rgba(255, 255, 255, 170); background: rgba(0, 0, 0, 70); border-radius: 6px;"
    " padding: 4px 12px; font-size: 15px; }";

} // namespace

bool TVimorella1::ShowKey(int key, Qt::KeyboardModifiers modifiers, bool autoRepeat)
{
    // Ctrl+Right and the like belong to someone else.
    if (modifiers & ~(Qt::KeypadModifier | Qt::ShiftModifier))
        return false;
    switch (key) {
    case Qt::Key_Space:
        if (!autoRepeat)
            SetShowPaused(!ShowPaused());
        return true;
    case Qt::Key_Right:
    case Qt::Key_PageDown:
        NextSlide();
        return true;
    case Qt::Key_Left:
    case Qt::Key_PageUp:
        PreviousSlide();
        return true;
    case Qt::Key_T:
        if (!autoRepeat)
            NextTransition();
        return true;
    case Qt::Key_F11:
    case Qt::Key_F:
        if (!autoRepeat)
            ToggleFullScreen();
        return true;
    case Qt::Key_Escape: {
        if (autoRepeat)
            return true;
        quint16 vk = 27;
        QChar keyChar;
        Form3DKeyDown(this, vk, keyChar, modifiers);
        return true;
    }
    default:
        return false;
    }
}

bool TVimorella1::ShowPaused() const
{
    return m_show->paused();
}

void TVimorella1::SetShowPaused(bool paused)
{
    m_show->setPaused(paused);
    // The music keeps its own course; only the pictures and the motion hold still.
    // A follower's own show stays stopped: the leader's decides.
    if (paused || m_follow->role() == FollowModel::Role::Following)
        Timer1->stop();
    else
        Timer1->start();
    FloatAnimation1->setPaused(paused);
    showOverlay(paused ? tr("Paused") : tr("Playing"));
}

void TVimorella1::ResumeShow()
{
    if (ShowPaused())
        SetShowPaused(false);
}

void TVimorella1::NextSlide()
{
    if (PICTURE_CTN < 2)
        return;
    Timer1Timer(nullptr);
    // A full display time for the picture chosen by hand.
    if (!ShowPaused())
        Timer1->start();
}

void TVimorella1::PreviousSlide()
{
    if (PICTURE_CTN < 2)
        return;
    // CURPATH_CTN names the next picture, so the one on show is the one before it; before
    // the first step of a list nothing is on show yet, and the previous one is the last.
    const int n = PICTURE_CTN;
    const int cursor = qMin(int(CURPATH_CTN), n);
    CURPATH_CTN = cursor == 0 ? n - 1 : (cursor - 2 + n) % n;
    NextSlide();
}

void TVimorella1::NextTransition()
{
    const int next = (int(m_show->transition()) + 1) % ShowModel::kTransitionCount;
    m_show->setTransition(ShowModel::Transition(next));
    showOverlay(tr("Transition: %1").arg(ShowModel::transitionName(m_show->transition())));
}

void TVimorella1::ToggleFullScreen()
{
    if (isFullScreen())
        showNormal();
    else
        showFullScreen();
}

void TVimorella1::showOverlay(const QString &text)
{
    if (!m_overlay) {
        m_overlay = new QLabel(Viewport3D);
        m_overlay->setObjectName(QStringLiteral("ShowOverlay"));
        m_overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_overlayTimer = new QTimer(this);
        m_overlayTimer->setSingleShot(true);
        m_overlayTimer->setInterval(OverlayMs);
        // A paused show keeps a quieter note, so whoever comes back to a still stage sees
        // why nothing moves; any other note goes.
        connect(m_overlayTimer, &QTimer::timeout, this, [this] {
            if (ShowPaused()) {
                m_overlay->setText(tr("Paused"));
                m_overlay->adjustSize();
                m_overlay->setStyleSheet(QuietOverlayStyle);
            } else
                m_overlay->hide();
        });
    }
    m_overlay->setStyleSheet(OverlayStyle);
    m_overlay->setText(text);
    m_overlay->adjustSize();
    m_overlay->move(16, 16);
    m_overlay->show();
    m_overlay->raise();
    m_overlayTimer->start();
}

QString TVimorella1::OverlayText() const
{
    return m_overlay && m_overlay->isVisible() ? m_overlay->text() : QString();
}

void TVimorella1::dragEnterEvent(QDragEnterEvent *event)
{
    const QStringList paths = FileChoice::droppedPaths(event->mimeData());
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    PrepareDragged(paths);
}

void TVimorella1::dragLeaveEvent(QDragLeaveEvent *) { PrepareNextAhead(); }

void TVimorella1::PrepareDragged(const QStringList &paths)
{
    if (paths.size() == 1)
        PrepareAhead(paths.first());
}

void TVimorella1::dropEvent(QDropEvent *event)
{
    const QStringList paths = FileChoice::droppedPaths(event->mimeData());
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    // After the drop has ended: opening may show a message, which must not hold the drag.
    QTimer::singleShot(0, Control1, [paths] { Control1->OpenPaths(paths); });
}
